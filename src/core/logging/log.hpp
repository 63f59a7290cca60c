// The logging facade every component writes through: a record is a level, a target and a message.
// Records are dropped until a sink is installed, and a record less severe than the process's
// maximum level costs one comparison: QDB_LOG does not evaluate its format arguments then. The
// system's own targets all begin with "quarndb" and have a maximum level of their own, the highest
// any directive can let through for such a target, so that a directive nobody's target matches
// (the configured default under RUST_LOG=quarndb=warn) costs nothing.
//
//   QDB_LOG(Level::Debug, "quarndb::core::storage", "Added vector with ID: {}", id);
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace quarndb::logging {

// Level is a record's severity, most severe first; the numbers are the configuration's log_level.
enum class Level : int8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// kLevelOff as a maximum level lets nothing through.
inline constexpr int kLevelOff = -1;

// kOwnTargetPrefix begins every target this system logs under.
inline constexpr std::string_view kOwnTargetPrefix = "quarndb";

// Record is one log record handed to the installed sink.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// RecordSink receives the records that pass the maximum level; it applies its own filters.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void log(const Record& record) = 0;
};

namespace detail {
inline std::atomic<int> max_level{kLevelOff};
inline std::atomic<int> own_max_level{kLevelOff};
}  // namespace detail

// level_enabled is the one comparison made before anything is formatted, for a record of any
// target.
inline bool level_enabled(Level level) {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// level_enabled for a known target: for the system's own targets (a constant target folds the
// prefix test away) one comparison against their own maximum level.
inline bool level_enabled(Level level, std::string_view target) {
  return static_cast<int>(level) <= detail::own_max_level.load(std::memory_order_relaxed) ||
         (!target.starts_with(kOwnTargetPrefix) && level_enabled(level));
}

// install_sink makes `sink` the process-wide sink with the given maximum level, unless a sink is
// installed already; returns whether it was installed. Exactly one of several racing calls wins.
// `own_max_level`, at most `max_level`, bounds the records of targets beginning with
// kOwnTargetPrefix; without it they share `max_level`.
bool install_sink(std::unique_ptr<RecordSink> sink, int max_level);
bool install_sink(std::unique_ptr<RecordSink> sink, int max_level, int own_max_level);

// is_installed reports whether a sink is installed.
bool is_installed();

// dispatch hands a record to the installed sink; records are dropped while none is installed.
void dispatch(Level level, std::string_view target, std::string_view message);

// format_and_dispatch formats a record and hands it to the sink. A record that cannot be formatted
// or written for lack of memory is dropped: a log line must not turn an operation that did its work
// into a failure.
template <class... Args>
void format_and_dispatch(Level level, std::string_view target, fmt::format_string<Args...> format,
                         Args&&... args) {
  try {
    dispatch(level, target, fmt::format(format, std::forward<Args>(args)...));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace quarndb::logging

#define QDB_LOG(level, target, ...)                                       \
  do {                                                                    \
    if (::quarndb::logging::level_enabled(level, target)) {               \
      ::quarndb::logging::format_and_dispatch(level, target, __VA_ARGS__); \
    }                                                                     \
  } while (0)
