// Any RUST_LOG text and any records: parsing the directives and filtering and writing the records
// must not crash or take long, the parsed directives must keep their documented shape, and whether
// a record is written must follow from them: the directive with the longest target that prefixes
// the record's target decides (an empty target counts), else the one without target; then the
// message filter. A written record is one line, whatever its message holds.
//
// Input: a byte for the default level (its top bit turns colour on), the RUST_LOG text up to the
// first NUL, then records, each a level byte, a target up to the next NUL and a message up to the
// next NUL.
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/logging/log_directives.hpp"
#include "core/logging/logger.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

namespace logging = quarndb::logging;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "log_filter_fuzz: %s\n", what);
  std::abort();
}

std::string_view take_until_nul(std::string_view& text) {
  const size_t end = std::min(text.find('\0'), text.size());
  std::string_view piece = text.substr(0, end);
  text.remove_prefix(std::min(end + 1, text.size()));
  return piece;
}

void check_directives(const logging::LogSettings& settings, logging::Level default_level) {
  const auto& directives = settings.directives;
  require(std::ranges::count_if(directives, [](const auto& d) { return !d.target; }) == 1,
          "not exactly one directive without target");
  for (const auto& directive : directives) {
    if (!directive.target) {
      require(directive.level == static_cast<logging::LevelFilter>(default_level),
              "the directive without target is not at the default level");
    }
    require(std::ranges::count(directives, directive.target, &logging::Directive::target) == 1,
            "two directives for one target");
  }
  auto length = [](const logging::Directive& d) { return d.target ? d.target->size() : 0; };
  require(std::ranges::is_sorted(directives, {}, length), "directives not sorted by target length");
  int max_level = logging::kLevelOff;
  for (const auto& directive : directives) {
    max_level = std::max(max_level, static_cast<int>(directive.level));
  }
  require(settings.max_level() == max_level, "max_level is not the most verbose directive");
}

// deciding_level: the longest target that prefixes the record's, else the directive without one.
logging::LevelFilter deciding_level(const logging::LogSettings& settings, std::string_view target) {
  const logging::Directive* best = nullptr;
  for (const auto& directive : settings.directives) {
    if (!directive.target || !target.starts_with(*directive.target)) continue;
    if (best == nullptr || directive.target->size() > best->target->size()) best = &directive;
  }
  if (best != nullptr) return best->level;
  for (const auto& directive : settings.directives) {
    if (!directive.target) return directive.level;
  }
  return logging::LevelFilter::Off;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarndb::fuzz::FuzzInput in(data, size);
  const uint8_t first = in.byte();
  const auto default_level = static_cast<logging::Level>(first % 5);
  const bool colour = (first & 0x80) != 0;
  std::string_view rest = in.rest();
  const std::string_view rust_log = take_until_nul(rest);

  logging::LogSettings settings = logging::parse_log_settings(rust_log, default_level);
  check_directives(settings, default_level);
  const logging::LogSettings kept = settings;

  std::string written;
  size_t writes = 0;
  logging::Logger logger(
      std::move(settings), colour,
      [&](std::string_view line) {
        written = line;
        ++writes;
      },
      [] { return std::chrono::system_clock::time_point(); });

  while (!rest.empty()) {
    const auto level = static_cast<logging::Level>(static_cast<unsigned char>(rest[0]) % 5);
    rest.remove_prefix(1);
    const std::string_view target = take_until_nul(rest);
    const std::string_view message = take_until_nul(rest);

    const bool enabled = static_cast<int>(level) <= static_cast<int>(deciding_level(kept, target));
    require(logger.enabled(level, target) == enabled, "enabled disagrees with the directives");
    const bool passes =
        enabled &&
        (!kept.filter ||
         RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *kept.filter));
    const size_t before = writes;
    logger.log({level, target, message});
    require(writes - before == (passes ? 1 : 0), "a record written against the filters");
    if (!passes) continue;
    require(written.find("1970-01-01T00:00:00Z ") != std::string::npos && written.ends_with("\n"),
            "a line without its time or line feed");
    // Data is escaped, so a record is exactly one line, and the only control characters in it are
    // tabs and, with colour on, the escape codes the logger writes itself.
    require(std::ranges::count(written, '\n') == 1, "a record that is not one line");
    const bool raw_escape = written.find('\x1b') != std::string::npos;
    require(colour == raw_escape, "colour escapes written against the setting");
    require(std::ranges::none_of(written.substr(0, written.size() - 1),
                                 [](char c) {
                                   const auto byte = static_cast<unsigned char>(c);
                                   return (byte < 0x20 && c != '\t' && c != '\x1b') ||
                                          byte == 0x7f;
                                 }),
            "a control character from data written as it is");
    const bool plain_target = std::ranges::all_of(target, [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    require(!plain_target || written.find(target) != std::string::npos,
            "a line without its target");
  }
  return 0;
}
