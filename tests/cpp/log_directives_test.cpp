#include "core/logging/log_directives.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

namespace quarndb::logging {

// Found by gtest through argument-dependent lookup, so it lives beside Directive.
void PrintTo(const Directive& d, std::ostream* os) {
  *os << (d.target ? "'" + *d.target + "'" : std::string("<any>")) << "="
      << static_cast<int>(d.level);
}

namespace {

using L = LevelFilter;

Directive any(L level) { return {std::nullopt, level}; }
Directive on(std::string target, L level) { return {std::move(target), level}; }

TEST(ParseLogSpec, ReadsTheVariable) {
  struct Case {
    std::optional<std::string> rust_log;
    std::vector<Directive> directives;
    std::vector<std::string> warnings;
    std::optional<std::string> filter = std::nullopt;
  };
  const Case cases[] = {
      {std::nullopt, {any(L::Info)}, {}},
      {"", {any(L::Info)}, {}},
      // A bare level gives way to the configured default.
      {"debug", {any(L::Info)}, {}},
      {"quarndb=debug,warn", {any(L::Info), on("quarndb", L::Debug)}, {}},
      {"quarndb::core::storage=debug", {any(L::Info), on("quarndb::core::storage", L::Debug)}, {}},
      {"quarndb=debug", {any(L::Info), on("quarndb", L::Debug)}, {}},
      {"quarndb=off", {any(L::Info), on("quarndb", L::Off)}, {}},
      {"a/b/c",
       {any(L::Info)},
       {"warning: invalid logging spec 'a/b/c', ignoring it (too many '/'s)"}},
      {"quarndb=debug/x/",
       {any(L::Info)},
       {"warning: invalid logging spec 'quarndb=debug/x/', ignoring it (too many '/'s)"}},
      {"quarndb=verbose", {any(L::Info)}, {"warning: invalid logging spec 'verbose', ignoring it"}},
      {"quarndb= verbose ,x",
       {any(L::Info), on("x", L::Trace)},
       {"warning: invalid logging spec 'verbose', ignoring it"}},
      {"a=b=c,quarndb=debug",
       {any(L::Info), on("quarndb", L::Debug)},
       {"warning: invalid logging spec 'a=b=c', ignoring it"}},
      // A later directive for the same target replaces the earlier one.
      {"quarndb=debug,quarndb=error", {any(L::Info), on("quarndb", L::Error)}, {}},
      // Empty pieces are skipped, white space around pieces and levels is trimmed.
      {" , ,quarndb::core = TRACE ,, ", {any(L::Info), on("quarndb::core ", L::Trace)}, {}},
      {"\u00a0quarndb=debug\u3000", {any(L::Info), on("quarndb", L::Debug)}, {}},
      // A name without level, or with an empty one, is a target at trace; numbers are no levels.
      {"quarndb", {any(L::Info), on("quarndb", L::Trace)}, {}},
      {"quarndb=", {any(L::Info), on("quarndb", L::Trace)}, {}},
      {"3", {any(L::Info), on("3", L::Trace)}, {}},
      {"quarndb=3", {any(L::Info)}, {"warning: invalid logging spec '3', ignoring it"}},
      {"QuarnDB=DeBuG", {any(L::Info), on("QuarnDB", L::Debug)}, {}},
      // Sorted by target length, ties in the order given.
      {"quarndb::core::storage=debug,quarndb=warn,bb=error,aa=trace",
       {any(L::Info), on("bb", L::Error), on("aa", L::Trace), on("quarndb", L::Warn),
        on("quarndb::core::storage", L::Debug)},
       {}},
      // The message filter.
      {"quarndb=debug/vector \\d+", {any(L::Info), on("quarndb", L::Debug)}, {}, "vector \\d+"},
      {"/Added", {any(L::Info)}, {}, "Added"},
      {"info/(", {any(L::Info)}, {"warning: invalid regex filter - missing ): ("}},
      {"a=b=c/(",
       {any(L::Info)},
       {"warning: invalid logging spec 'a=b=c', ignoring it",
        "warning: invalid regex filter - missing ): ("}},
      // Not UTF-8: as if unset.
      {"quarndb=debug\xff", {any(L::Info)}, {}},
      {"quarndb=debug\xed\xa0\x80", {any(L::Info)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rust_log.value_or("<unset>"));
    LogSettings settings = parse_log_settings(c.rust_log, Level::Info);
    EXPECT_EQ(settings.directives, c.directives);
    EXPECT_EQ(settings.warnings, c.warnings);
    ASSERT_EQ(settings.filter != nullptr, c.filter.has_value());
    if (c.filter) {
      EXPECT_EQ(settings.filter->pattern(), *c.filter);
    }
  }
}

TEST(ParseLogSpec, DefaultLevelAndMaximumLevel) {
  struct Case {
    const char* rust_log;
    Level default_level;
    L default_directive;
    int max_level;
  };
  const Case cases[] = {
      {"trace", Level::Error, L::Error, 0},
      {"error", Level::Trace, L::Trace, 4},
      {"quarndb=off", Level::Error, L::Error, 0},
      {"quarndb::core::storage=debug", Level::Info, L::Info, 3},
      {"quarndb=trace,quarndb::core=off", Level::Warn, L::Warn, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rust_log);
    LogSettings settings = parse_log_settings(c.rust_log, c.default_level);
    EXPECT_EQ(settings.directives.front(), any(c.default_directive));
    EXPECT_EQ(settings.max_level(), c.max_level);
  }
  EXPECT_EQ((LogSettings{{on("x", L::Off)}, nullptr, {}}).max_level(), kLevelOff);
}

// The highest level a record of some target beginning with "quarndb" can pass: only the directive
// deciding for "quarndb" itself and those extending it count, never a directive of other targets.
TEST(ParseLogSpec, MaximumLevelForTargetsOfAPrefix) {
  struct Case {
    const char* rust_log;
    Level default_level;
    int max_level;
  };
  const Case cases[] = {
      {"quarndb=warn", Level::Info, 1},
      {"", Level::Info, 2},
      {"quarndb=warn,quarndb::core::storage=debug", Level::Info, 3},
      {"quarndb::core::storage=debug", Level::Error, 3},
      {"quarndb::core=off", Level::Warn, 1},  // other quarndb targets still follow the default
      {"other=trace,quarndbx=off", Level::Warn, 1},
      {"quarndbx=trace", Level::Warn, 4},  // extends the prefix: it may decide for such a target
      {"quarn=error,quarndb::core=warn", Level::Trace, 1},
      {"q=debug,quarn=error", Level::Trace, 0},  // the longest prefix decides, not the last given
      {"=debug,quarndb::core=warn", Level::Error, 3},  // an empty target beats the default
      {"quarndb=off", Level::Trace, kLevelOff},
      {"error,other=trace", Level::Error, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rust_log);
    EXPECT_EQ(parse_log_settings(c.rust_log, c.default_level).max_level_for_prefix("quarndb"),
              c.max_level);
  }
}

TEST(ParseLevelFilter, NamesInAnyCaseOnly) {
  EXPECT_EQ(parse_level_filter("OFF"), L::Off);
  EXPECT_EQ(parse_level_filter("Error"), L::Error);
  EXPECT_EQ(parse_level_filter("wArN"), L::Warn);
  EXPECT_EQ(parse_level_filter("info"), L::Info);
  EXPECT_EQ(parse_level_filter("DEBUG"), L::Debug);
  EXPECT_EQ(parse_level_filter("trace"), L::Trace);
  for (const char* text : {"", "2", "warning", "inf", " info", "ınfo"}) {
    EXPECT_EQ(parse_level_filter(text), std::nullopt) << text;
  }
}

TEST(LogStyle, ChoosesColour) {
  struct Case {
    std::optional<std::string> style;
    bool terminal;
    std::optional<std::string> term;
    bool no_color;
    bool colour;
  };
  const Case cases[] = {
      {"always", false, "dumb", true, true},
      {"never", true, "xterm", false, false},
      {std::nullopt, true, "xterm", false, true},
      {std::nullopt, true, std::nullopt, false, true},
      {"auto", true, "xterm-256color", false, true},
      {"Always", false, "xterm", false, false},  // only the exact word
      {std::nullopt, false, "xterm", false, false},
      {std::nullopt, true, "dumb", false, false},
      {std::nullopt, true, "xterm", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style.value_or("<unset>"));
    EXPECT_EQ(use_colour(parse_log_style(c.style), c.terminal, c.term, c.no_color), c.colour);
  }
}

}  // namespace
}  // namespace quarndb::logging
