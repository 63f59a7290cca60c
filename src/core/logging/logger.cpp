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

void append(fmt::memory_buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

void append_time(fmt::memory_buffer& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(time);
  auto day = floor<days>(seconds);
  year_month_day date{day};
  hh_mm_ss clock{seconds - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count());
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
  fmt::memory_buffer out;
  if (colour) append(out, kBrightBlack);
  append(out, "[");
  if (colour) append(out, kReset);
  append_time(out, time);
  append(out, " ");
  if (colour) append(out, level_colour(record.level));
  append(out, level_text(record.level));
  if (colour) append(out, kReset);
  append(out, " ");
  append(out, record.target);
  if (colour) append(out, kBrightBlack);
  append(out, "]");
  if (colour) append(out, kReset);
  append(out, " ");
  std::string_view message = record.message;
  for (size_t feed = message.find('\n'); feed != std::string_view::npos;
       feed = message.find('\n')) {
    append(out, message.substr(0, feed));
    append(out, "\n    ");
    message.remove_prefix(feed + 1);
  }
  append(out, message);
  append(out, "\n");
  return fmt::to_string(out);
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
  for (const std::string& warning : settings.warnings) to_stderr(warning + "\n");
  if (is_installed()) return;  // the common case of a later database: skip reading the rest

  bool colour = use_colour(parse_log_style(env("RUST_LOG_STYLE")), ::isatty(STDERR_FILENO) == 1,
                           env("TERM"), env("NO_COLOR").has_value());
  int max_level = settings.max_level();
  install_sink(std::make_unique<Logger>(std::move(settings), colour, std::move(to_stderr)),
               max_level);
}

}  // namespace quarndb::logging
