#include "core/logging/log_directives.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace quarndb::logging {
namespace {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Code points with the Unicode White_Space property: the variable may come from any editor, and a
// no-break space around a directive should not turn it into a different target.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence that starts with `lead`, 0 for a continuation or invalid byte.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Decodes the well-formed sequence at the start of `text`.
char32_t decode_front(std::string_view text, int length) {
  auto byte = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

// trim removes leading and trailing white space from well-formed UTF-8 text.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    int length = sequence_length(static_cast<unsigned char>(text.front()));
    if (!is_unicode_space(decode_front(text, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::string_view last = text.substr(start);
    if (!is_unicode_space(decode_front(last, static_cast<int>(last.size())))) break;
    text.remove_suffix(last.size());
  }
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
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
void parse_directives(std::string_view text, LogSettings& settings) {
  for (std::string_view raw : split(text, ',')) {
    std::string_view piece = trim(raw);
    if (piece.empty()) continue;
    std::vector<std::string_view> parts = split(piece, '=');
    if (parts.size() == 1) {
      if (std::optional<LevelFilter> level = parse_level_filter(piece)) {
        insert_directive(settings.directives, {std::nullopt, *level});
      } else {
        insert_directive(settings.directives, {std::string(piece), LevelFilter::Trace});
      }
    } else if (parts.size() == 2) {
      std::string_view level_text = trim(parts[1]);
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
    if (equals_ignore_ascii_case(text, name)) return level;
  }
  return std::nullopt;
}

int LogSettings::max_level() const {
  int max = kLevelOff;
  for (const Directive& directive : directives)
    max = std::max(max, static_cast<int>(directive.level));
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

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    int length = sequence_length(lead);
    if (length == 0 || text.size() - i < static_cast<size_t>(length)) return false;
    for (int k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    auto second = static_cast<unsigned char>(text[i + (length > 1 ? 1 : 0)]);
    if (lead == 0xE0 && second < 0xA0) return false;  // overlong three-byte form
    if (lead == 0xED && second > 0x9F) return false;  // UTF-16 surrogate
    if (lead == 0xF0 && second < 0x90) return false;  // overlong four-byte form
    if (lead == 0xF4 && second > 0x8F) return false;  // beyond U+10FFFF
    i += length;
  }
  return true;
}

}  // namespace quarndb::logging
