#include "core/logging/logger.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "core/logging/log_escape.hpp"
#include "core/rfc3339.hpp"

namespace quarndb::logging {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBrightBlack = "\x1b[90m";

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN ";
    case Level::Info:
      return "INFO ";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[1;31m";  // bold red
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[36m";
  }
  return "";
}

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

LogWriter fd_writer(int fd) {
  return [fd](std::string_view line) {
    while (!line.empty()) {
      ssize_t written = ::write(fd, line.data(), line.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(written));
    }
  };
}

std::string format_log_line(const Record& record, std::chrono::system_clock::time_point time,
                            bool colour) {
  // The brackets, time, level and colours are the logger's own; the target and the message may
  // carry data (identifiers, error texts), which is escaped so it cannot end the line or restyle
  // it.
  std::string out;
  out.reserve(64 + record.target.size() + record.message.size());
  if (colour) out += kBrightBlack;
  out += '[';
  if (colour) out += kReset;
  // Whole seconds, with "Z".
  out += format_rfc3339(std::chrono::floor<std::chrono::seconds>(time), UtcDesignator::Z);
  out += ' ';
  if (colour) out += level_colour(record.level);
  out += level_text(record.level);
  if (colour) out += kReset;
  out += ' ';
  append_log_text(out, record.target);
  if (colour) out += kBrightBlack;
  out += ']';
  if (colour) out += kReset;
  out += ' ';
  append_log_text(out, record.message);
  out += '\n';
  return out;
}

Logger::Logger(LogSettings settings, bool colour, LogWriter writer, LogClock clock)
    : settings_(std::move(settings)),
      colour_(colour),
      writer_(std::move(writer)),
      clock_(std::move(clock)) {}

bool Logger::enabled(Level level, std::string_view target) const {
  // The directives are sorted by target length, so the last one with a matching target has the
  // longest. The one without target decides only when no target matches: an empty target (from
  // "=debug") sorts beside it at length 0 yet is a prefix of every target, so it wins.
  const Directive* untargeted = nullptr;
  for (auto it = settings_.directives.rbegin(); it != settings_.directives.rend(); ++it) {
    if (!it->target) {
      untargeted = &*it;
      continue;
    }
    if (!target.starts_with(*it->target)) continue;
    return static_cast<int>(level) <= static_cast<int>(it->level);
  }
  return untargeted != nullptr && static_cast<int>(level) <= static_cast<int>(untargeted->level);
}

void Logger::log(const Record& record) {
  if (!enabled(record.level, record.target)) return;
  if (settings_.filter &&
      !RE2::PartialMatch(re2::StringPiece(record.message.data(), record.message.size()),
                         *settings_.filter)) {
    return;
  }
  writer_(format_log_line(record, clock_(), colour_));
}

void setup_logger(uint8_t log_level) {
  auto default_level =
      static_cast<Level>(std::min<uint8_t>(log_level, static_cast<uint8_t>(Level::Trace)));
  LogSettings settings = parse_log_settings(env("RUST_LOG"), default_level);
  LogWriter to_stderr = fd_writer(STDERR_FILENO);
  for (const std::string& warning : settings.warnings) {
    std::string line;
    append_log_text(line, warning);  // it quotes RUST_LOG's text, which may hold anything
    line += '\n';
    to_stderr(line);
  }
  if (is_installed()) return;  // the common case of a later database: skip reading the rest

  bool colour = use_colour(parse_log_style(env("RUST_LOG_STYLE")), ::isatty(STDERR_FILENO) == 1,
                           env("TERM"), env("NO_COLOR").has_value());
  const int max_level = settings.max_level();
  const int own_max_level = settings.max_level_for_prefix(kOwnTargetPrefix);
  install_sink(std::make_unique<Logger>(std::move(settings), colour, std::move(to_stderr)),
               max_level, own_max_level);
}

}  // namespace quarndb::logging
