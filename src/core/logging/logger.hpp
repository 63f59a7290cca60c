// The process-wide logger: filters records by the environment's directives and message filter and
// writes each one that passes to standard error as exactly one line, control characters of its
// text escaped, in one write so lines of concurrent threads never interleave. `setup_logger` builds
// it from the environment and installs it once per process; a Logger can also be built directly
// with its own writer and clock, without installing it.
//
//   setup_logger(config.log_level);  // reads RUST_LOG, RUST_LOG_STYLE, TERM, NO_COLOR
//   QDB_LOG(Level::Info, "quarndb::core::database", "Added vector: {} (total: {})", id, n);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/logging/log.hpp"
#include "core/logging/log_directives.hpp"

namespace quarndb::logging {

// LogWriter receives each whole line (line feed included) exactly once. It may be called from
// several threads at once.
using LogWriter = std::function<void(std::string_view)>;

// LogClock gives the time stamped on a line.
using LogClock = std::function<std::chrono::system_clock::time_point()>;

// fd_writer writes each line with one write(2) to `fd` (continuing only after a partial write or an
// interruption); failures are ignored, since logging never fails the operation that logs.
LogWriter fd_writer(int fd);

// format_log_line renders one record as the logger writes it: "[time LEVEL target] message\n",
// time in RFC 3339 UTC whole seconds with "Z", the level padded to five characters; the target and
// the message are written by append_log_text, so a line feed or an escape sequence in them shows
// as "\u{a}" or "\u{1b}" and the record stays one line. `colour` adds ANSI escapes.
std::string format_log_line(const Record& record, std::chrono::system_clock::time_point time,
                            bool colour);

// Logger is the RecordSink installed by setup_logger. Immutable after construction, so any thread
// may log through it.
class Logger final : public RecordSink {
 public:
  Logger(LogSettings settings, bool colour, LogWriter writer = fd_writer(2),
         LogClock clock = &std::chrono::system_clock::now);

  // enabled applies the directives: the one with the longest target that prefixes `target` (plain
  // text prefix), else the one without target, decides.
  bool enabled(Level level, std::string_view target) const;

  // log writes the record when its directive and the message filter let it through.
  void log(const Record& record) override;

 private:
  LogSettings settings_;
  bool colour_;
  LogWriter writer_;
  LogClock clock_;
};

// setup_logger is the logger set-up run by a database built with logging on. It reads RUST_LOG,
// RUST_LOG_STYLE, TERM and NO_COLOR, writes RUST_LOG's warnings to standard error (on every call),
// and installs a Logger with `log_level` (0 error .. 4 trace; larger means trace) as the default
// level, unless a logger is installed already: then it changes nothing. It does not fail.
void setup_logger(uint8_t log_level);

}  // namespace quarndb::logging
