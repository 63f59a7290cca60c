#include "core/logging/log_directives.hpp"

#include <absl/strings/match.h>
#include <absl/strings/str_split.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "core/absl_text.hpp"
#include "core/utf8.hpp"

namespace quarndb::logging {
namespace {

// split keeps empty pieces, and gives one empty piece for empty text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (absl::string_view piece : absl::StrSplit(to_absl(text), separator)) {
    pieces.push_back(from_absl(piece));
  }
  return pieces;
}

// insert_directive replaces the directive for the same target (or the earlier one without target)
// in its place, so a later mention changes the level without moving it; anything new is appended.
void insert_directive(std::vector<Directive>& directives, Directive directive) {
  auto same = std::ranges::find(directives, directive.target, &Directive::target);
  if (same != directives.end()) {
    *same = std::move(directive);
  } else {
    directives.push_back(std::move(directive));
  }
}

// parse_directives reads the comma-separated directives before the first "/".
// Pieces are trimmed of all Unicode white space: the variable may come from any editor, and a
// no-break space around a directive should not turn it into a different target.
void parse_directives(std::string_view text, LogSettings& settings) {
  for (std::string_view raw : split(text, ',')) {
    std::string_view piece = trim_white_space(raw);
    if (piece.empty()) continue;
    std::vector<std::string_view> parts = split(piece, '=');
    if (parts.size() == 1) {
      if (std::optional<LevelFilter> level = parse_level_filter(piece)) {
        insert_directive(settings.directives, {std::nullopt, *level});
      } else {
        insert_directive(settings.directives, {std::string(piece), LevelFilter::Trace});
      }
    } else if (parts.size() == 2) {
      std::string_view level_text = trim_white_space(parts[1]);
      std::optional<LevelFilter> level =
          level_text.empty() ? LevelFilter::Trace : parse_level_filter(level_text);
      if (!level) {
        settings.warnings.push_back(
            fmt::format("warning: invalid logging spec '{}', ignoring it", level_text));
        continue;
      }
      insert_directive(settings.directives, {std::string(parts[0]), *level});
    } else {
      settings.warnings.push_back(
          fmt::format("warning: invalid logging spec '{}', ignoring it", piece));
    }
  }
}

// compile_filter compiles the message filter; RE2 is linear-time, so a pattern from the environment
// cannot make every log call slow.
void compile_filter(std::string_view pattern, LogSettings& settings) {
  RE2::Options options;
  options.set_log_errors(false);  // the warning below is the one report of a bad pattern
  auto filter =
      std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!filter->ok()) {
    settings.warnings.push_back(fmt::format("warning: invalid regex filter - {}", filter->error()));
    return;
  }
  settings.filter = std::move(filter);
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames{{
      {"off", LevelFilter::Off},
      {"error", LevelFilter::Error},
      {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},
      {"debug", LevelFilter::Debug},
      {"trace", LevelFilter::Trace},
  }};
  for (const auto& [name, level] : kNames) {
    if (absl::EqualsIgnoreCase(to_absl(text), to_absl(name))) return level;
  }
  return std::nullopt;
}

int LogSettings::max_level() const {
  int max = kLevelOff;
  for (const Directive& directive : directives)
    max = std::max(max, static_cast<int>(directive.level));
  return max;
}

int LogSettings::max_level_for_prefix(std::string_view prefix) const {
  // The same rule as Logger::enabled: the longest target that prefixes `prefix` decides for it,
  // else the directive without target. A longer directive extending `prefix` decides for the
  // targets it prefixes in turn.
  const Directive* deciding = nullptr;
  int max = kLevelOff;
  for (const Directive& directive : directives) {
    if (!directive.target) {
      if (deciding == nullptr) deciding = &directive;
    } else if (prefix.starts_with(*directive.target)) {
      if (deciding == nullptr || !deciding->target ||
          deciding->target->size() <= directive.target->size()) {
        deciding = &directive;
      }
    } else if (std::string_view(*directive.target).starts_with(prefix)) {
      max = std::max(max, static_cast<int>(directive.level));
    }
  }
  if (deciding != nullptr) max = std::max(max, static_cast<int>(deciding->level));
  return max;
}

LogSettings parse_log_settings(std::optional<std::string_view> rust_log, Level default_level) {
  LogSettings settings;
  if (rust_log && is_valid_utf8(*rust_log)) {
    std::vector<std::string_view> parts = split(*rust_log, '/');
    if (parts.size() > 2) {
      settings.warnings.push_back(fmt::format(
          "warning: invalid logging spec '{}', ignoring it (too many '/'s)", *rust_log));
    } else {
      parse_directives(parts[0], settings);
      if (parts.size() == 2) compile_filter(parts[1], settings);
    }
  }
  insert_directive(settings.directives, {std::nullopt, static_cast<LevelFilter>(default_level)});
  // Matching scans from the end for the first prefix, so the longest target must come last.
  std::ranges::stable_sort(settings.directives, {},
                           [](const Directive& d) { return d.target ? d.target->size() : 0; });
  return settings;
}

LogStyle parse_log_style(std::optional<std::string_view> rust_log_style) {
  if (rust_log_style == "always") return LogStyle::Always;
  if (rust_log_style == "never") return LogStyle::Never;
  return LogStyle::Auto;
}

bool use_colour(LogStyle style, bool stderr_is_terminal, std::optional<std::string_view> term,
                bool no_color_set) {
  switch (style) {
    case LogStyle::Always:
      return true;
    case LogStyle::Never:
      return false;
    case LogStyle::Auto:
      break;
  }
  return stderr_is_terminal && term != "dumb" && !no_color_set;
}

}  // namespace quarndb::logging
