// Reading the logger's settings from the environment's text: the RUST_LOG directives and message
// filter, the configured default level, and the RUST_LOG_STYLE colour choice. Everything here is a
// pure function of its arguments, so each rule can be checked without touching the environment.
//
//   LogSettings settings = parse_log_settings("quarndb::core::storage=debug", Level::Info);
//   bool colour = use_colour(parse_log_style("always"), isatty(2), term, no_color_set);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/log.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace quarndb::logging {

// LevelFilter is a directive's threshold: Off lets nothing through, Trace everything. The numbers
// match Level and the facade's maximum level (kLevelOff for Off).
enum class LevelFilter : int8_t {
  Off = kLevelOff,
  Error = 0,
  Warn = 1,
  Info = 2,
  Debug = 3,
  Trace = 4
};

// parse_level_filter reads "off", "error", "warn", "info", "debug" or "trace" in any ASCII case;
// anything else (numbers included) is no level.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

// Directive lets records of a target prefix (or of every target, without one) through up to a
// level.
struct Directive {
  std::optional<std::string> target;
  LevelFilter level;
  bool operator==(const Directive&) const = default;
};

// LogSettings is what the environment asks of the logger.
struct LogSettings {
  // Sorted by target length, shortest first (no target counts as 0); equal lengths keep the order
  // in which they were given. Always holds the directive without target at the default level.
  std::vector<Directive> directives;
  // The compiled message filter; null when none was given or it did not compile.
  std::shared_ptr<const re2::RE2> filter;
  // Warnings to print on standard error, in order, each without its line feed.
  std::vector<std::string> warnings;

  // max_level is the most verbose level of the directives, kLevelOff when all are off.
  int max_level() const;
  // max_level_for_prefix is the most verbose level any directive lets through for some target
  // beginning with `prefix`: the directive deciding for `prefix` itself, and those whose targets
  // extend it. Directives of other targets cannot decide for these and do not count.
  int max_level_for_prefix(std::string_view prefix) const;
};

// parse_log_settings reads RUST_LOG's raw bytes (nullopt when the variable is unset) and adds the
// directive without target at `default_level`, which replaces a bare level from the variable. A
// value that is not valid UTF-8 contributes nothing, as if unset. Malformed pieces are dropped with
// a warning; the rest still applies.
LogSettings parse_log_settings(std::optional<std::string_view> rust_log, Level default_level);

// LogStyle is RUST_LOG_STYLE's colour choice.
enum class LogStyle { Auto, Always, Never };

// parse_log_style: exactly "always" or "never"; anything else, and unset, is Auto.
LogStyle parse_log_style(std::optional<std::string_view> rust_log_style);

// use_colour decides colour: Auto colours only a terminal whose TERM is not "dumb" while NO_COLOR
// is not set (an empty NO_COLOR counts as set).
bool use_colour(LogStyle style, bool stderr_is_terminal, std::optional<std::string_view> term,
                bool no_color_set);

}  // namespace quarndb::logging
