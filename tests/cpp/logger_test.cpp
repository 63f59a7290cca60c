#include "core/logging/logger.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log.hpp"

namespace quarndb::logging {
namespace {

using std::chrono::system_clock;

constexpr const char* kDatabase = "quarndb::core::database";
constexpr const char* kStorage = "quarndb::core::storage";
constexpr const char* kEngine = "quarndb::core::auto_relationships::engine";

// 2024-05-01T12:00:00.750Z: a fraction of a second that must not show.
system_clock::time_point fixed_time() {
  return system_clock::time_point{std::chrono::seconds{1714564800}} +
         std::chrono::milliseconds{750};
}

// A writer the test owns: keeps every call, so a record written in pieces would show.
struct CollectingWriter {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

  LogWriter writer() const {
    return [m = mutex, c = calls](std::string_view line) {
      std::lock_guard lock(*m);
      c->emplace_back(line);
    };
  }
};

Logger make_logger(const char* rust_log, const CollectingWriter& out, bool colour = false) {
  return Logger(parse_log_settings(rust_log, Level::Info), colour, out.writer(), fixed_time);
}

TEST(Logger, LongestTargetPrefixDecides) {
  CollectingWriter out;
  Logger logger = make_logger("quarndb::core=debug,quarndb::core::storage=warn,other=off", out);
  struct Case {
    Level level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      {Level::Debug, kDatabase, true},
      {Level::Trace, kDatabase, false},
      {Level::Debug, kEngine, true},
      {Level::Info, kStorage, false},
      {Level::Warn, kStorage, true},
      {Level::Debug, "quarndb::core_extra", true},  // a plain text prefix, not a path prefix
      {Level::Debug, "quarndb::cor", false},
      {Level::Info, "quarndb::cor", true},
      {Level::Error, "other::thing", false},
      {Level::Error, "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logger.enabled(c.level, c.target), c.passes)
        << static_cast<int>(c.level) << " " << c.target;
  }
}

// An empty target is a prefix of every target, so it decides over the directive without target
// whichever of the two was given first (both sort at length 0).
TEST(Logger, EmptyTargetBeatsTheDirectiveWithoutTarget) {
  CollectingWriter out;
  for (const char* rust_log : {"=debug", "warn,=debug", "=debug,trace"}) {
    Logger logger = make_logger(rust_log, out);
    EXPECT_TRUE(logger.enabled(Level::Debug, kDatabase)) << rust_log;
    EXPECT_TRUE(logger.enabled(Level::Debug, "")) << rust_log;
    EXPECT_FALSE(logger.enabled(Level::Trace, kStorage)) << rust_log;
  }
  Logger logger = make_logger("=warn,quarndb::core::storage=trace", out);
  EXPECT_FALSE(logger.enabled(Level::Info, kDatabase));
  EXPECT_TRUE(logger.enabled(Level::Trace, kStorage));
}

TEST(Logger, WritesEachPassingRecordInOneCall) {
  CollectingWriter out;
  Logger logger = make_logger("quarndb::core::storage=debug", out);
  logger.log({Level::Debug, kDatabase, "Adding vector with ID: a"});
  logger.log({Level::Info, kDatabase, "Added vector: a (total: 1)"});
  logger.log({Level::Debug, kStorage, "Added vector with ID: a"});
  logger.log({Level::Warn, kDatabase, "first\nsecond"});
  EXPECT_EQ(*out.calls, (std::vector<std::string>{
                            "[2024-05-01T12:00:00Z INFO  quarndb::core::database] Added vector: a "
                            "(total: 1)\n",
                            "[2024-05-01T12:00:00Z DEBUG quarndb::core::storage] Added vector with "
                            "ID: a\n",
                            "[2024-05-01T12:00:00Z WARN  quarndb::core::database] "
                            "first\\u{a}second\n",
                        }));
}

TEST(Logger, MessageFilterNeedsAMatchAnywhere) {
  CollectingWriter out;
  Logger logger = make_logger("quarndb=debug/vector: a\\d", out);
  logger.log({Level::Info, kDatabase, "Added vector: a1 (total: 1)"});
  logger.log({Level::Info, kDatabase, "Added vector: b1 (total: 2)"});
  logger.log({Level::Trace, kDatabase, "Added vector: a2 (total: 3)"});  // filtered by level first
  logger.log({Level::Debug, kStorage, "Removed vector: a3"});
  ASSERT_EQ(out.calls->size(), 2u);
  EXPECT_EQ((*out.calls)[0],
            "[2024-05-01T12:00:00Z INFO  quarndb::core::database] Added vector: "
            "a1 (total: 1)\n");
  EXPECT_EQ((*out.calls)[1],
            "[2024-05-01T12:00:00Z DEBUG quarndb::core::storage] Removed vector: "
            "a3\n");
}

TEST(FormatLogLine, RendersHeaderLevelsAndEscapedData) {
  struct Case {
    Level level;
    const char* message;
    bool colour;
    const char* line;
  };
  const Case cases[] = {
      {Level::Error, "boom", false, "[2024-05-01T12:00:00Z ERROR t] boom\n"},
      {Level::Warn, "boom", false, "[2024-05-01T12:00:00Z WARN  t] boom\n"},
      {Level::Info, "boom", false, "[2024-05-01T12:00:00Z INFO  t] boom\n"},
      {Level::Debug, "boom", false, "[2024-05-01T12:00:00Z DEBUG t] boom\n"},
      {Level::Trace, "boom", false, "[2024-05-01T12:00:00Z TRACE t] boom\n"},
      {Level::Info, "", false, "[2024-05-01T12:00:00Z INFO  t] \n"},
      // Data in the message never ends the line or reaches the terminal as a control sequence;
      // the colours the logger adds itself stay.
      {Level::Info, "a\nb\n\nc", false, "[2024-05-01T12:00:00Z INFO  t] a\\u{a}b\\u{a}\\u{a}c\n"},
      {Level::Info, "a\n", false, "[2024-05-01T12:00:00Z INFO  t] a\\u{a}\n"},
      {Level::Info, "id\x1b[2K\r[forged]\tx", false,
       "[2024-05-01T12:00:00Z INFO  t] id\\u{1b}[2K\\u{d}[forged]\tx\n"},
      {Level::Error, "x\ny\x1b[0m", true,
       "\x1b[90m[\x1b[0m2024-05-01T12:00:00Z \x1b[1;31mERROR\x1b[0m t\x1b[90m]\x1b[0m "
       "x\\u{a}y\\u{1b}[0m\n"},
      {Level::Warn, "x", true,
       "\x1b[90m[\x1b[0m2024-05-01T12:00:00Z \x1b[33mWARN \x1b[0m t\x1b[90m]\x1b[0m x\n"},
      {Level::Info, "x", true,
       "\x1b[90m[\x1b[0m2024-05-01T12:00:00Z \x1b[32mINFO \x1b[0m t\x1b[90m]\x1b[0m x\n"},
      {Level::Debug, "x", true,
       "\x1b[90m[\x1b[0m2024-05-01T12:00:00Z \x1b[34mDEBUG\x1b[0m t\x1b[90m]\x1b[0m x\n"},
      {Level::Trace, "x", true,
       "\x1b[90m[\x1b[0m2024-05-01T12:00:00Z \x1b[36mTRACE\x1b[0m t\x1b[90m]\x1b[0m x\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_log_line({c.level, "t", c.message}, fixed_time(), c.colour), c.line);
  }
  // A target is not the logger's own text either.
  EXPECT_EQ(format_log_line({Level::Info, "t\n[x", "m"}, fixed_time(), false),
            "[2024-05-01T12:00:00Z INFO  t\\u{a}[x] m\n");
}

TEST(FormatLogLine, TimeIsUtcInWholeSeconds) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point time;
    const char* text;
  };
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 999ms, "1999-12-31T23:59:59Z"},
      {sys_days{2024y / 2 / 29} + 7h + 5min + 3s, "2024-02-29T07:05:03Z"},
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_log_line({Level::Info, "t", "m"}, c.time, false),
              std::string("[") + c.text + " INFO  t] m\n");
  }
}

// --- The installed logger, each case in a child process of its own: installation happens once per
// process, and the child's standard error is a pipe this test reads.

struct ChildResult {
  int exit_code = -1;
  std::string err;
};

using Env = std::map<std::string, std::string>;

// run_in_child forks, points the child's standard error at a pipe, gives it exactly `env` among the
// logging variables, and returns what the child wrote and its exit code. The child uses no gtest.
ChildResult run_in_child(const Env& env, const std::function<int()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    for (const char* name : {"RUST_LOG", "RUST_LOG_STYLE", "TERM", "NO_COLOR"}) ::unsetenv(name);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::_exit(body());
  }
  ::close(fds[1]);
  ChildResult result;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.err.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// without_times replaces every header's time with "T", after checking its form.
std::string without_times(std::string text) {
  RE2::GlobalReplace(&text, R"(\[(\x1b\[0m)?\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )", "[\\1T ");
  return text;
}

std::atomic<int> side_effects{0};

int counted(int value) {
  ++side_effects;
  return value;
}

// log_sample writes the lines every environment case below is checked against.
void log_sample() {
  QDB_LOG(Level::Debug, kDatabase, "Adding vector with ID: {}", "a");
  QDB_LOG(Level::Info, kDatabase, "Added vector: {} (total: {})", "a", 1);
  QDB_LOG(Level::Debug, kStorage, "Added vector with ID: {}", "a");
  QDB_LOG(Level::Debug, kEngine, "Starting auto-relationship detection for vector: {}", "a");
  QDB_LOG(Level::Warn, kDatabase, "Failed to detect auto-relationships for vector {}: {}", "a",
          "boom\nsecond line");
}

TEST(SetupLogger, EnvironmentDecidesWhatReachesStandardError) {
  const std::string db_debug = "[T DEBUG quarndb::core::database] Adding vector with ID: a\n";
  const std::string db_info = "[T INFO  quarndb::core::database] Added vector: a (total: 1)\n";
  const std::string storage_debug = "[T DEBUG quarndb::core::storage] Added vector with ID: a\n";
  const std::string engine_debug =
      "[T DEBUG quarndb::core::auto_relationships::engine] Starting auto-relationship detection "
      "for vector: a\n";
  const std::string db_warn =
      "[T WARN  quarndb::core::database] Failed to detect auto-relationships for vector a: "
      "boom\\u{a}second line\n";
  struct Case {
    Env env;
    std::string err;
  };
  const Case cases[] = {
      {{}, db_info + db_warn},
      {{{"RUST_LOG", "debug"}}, db_info + db_warn},
      {{{"RUST_LOG", "quarndb::core::storage=debug"}}, db_info + storage_debug + db_warn},
      {{{"RUST_LOG", "quarndb=debug"}},
       db_debug + db_info + storage_debug + engine_debug + db_warn},
      {{{"RUST_LOG", "quarndb::core=warn,quarndb::core::auto_relationships=trace"}},
       engine_debug + db_warn},
      {{{"RUST_LOG", "a/b/c"}},
       "warning: invalid logging spec 'a/b/c', ignoring it (too many '/'s)\n" + db_info + db_warn},
      {{{"RUST_LOG", "quarndb=verbose"}},
       "warning: invalid logging spec 'verbose', ignoring it\n" + db_info + db_warn},
      {{{"RUST_LOG", "quarndb=debug/vector a:"}}, db_warn},
      // The warning quotes the variable; its control characters are escaped like a record's.
      {{{"RUST_LOG", "quarndb=\x1b[2J\nx"}},
       "warning: invalid logging spec '\\u{1b}[2J\\u{a}x', ignoring it\n" + db_info + db_warn},
      {{{"RUST_LOG", "quarndb=off"}}, ""},
      // Standard error is a pipe here: automatic colour stays off whatever TERM says.
      {{{"TERM", "xterm-256color"}}, db_info + db_warn},
      {{{"RUST_LOG_STYLE", "always"}, {"NO_COLOR", "1"}},
       "\x1b[90m[\x1b[0mT \x1b[32mINFO \x1b[0m quarndb::core::database\x1b[90m]\x1b[0m Added "
       "vector: a (total: 1)\n"
       "\x1b[90m[\x1b[0mT \x1b[33mWARN \x1b[0m quarndb::core::database\x1b[90m]\x1b[0m Failed to "
       "detect auto-relationships for vector a: boom\\u{a}second line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "<no variables>"
                               : c.env.begin()->first + "=" + c.env.begin()->second);
    ChildResult child = run_in_child(c.env, [] {
      setup_logger(2);
      log_sample();
      return is_installed() ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(without_times(child.err), c.err);
  }
}

TEST(SetupLogger, RecordBelowMaximumLevelEvaluatesNothing) {
  ChildResult child = run_in_child({{"RUST_LOG", "quarndb::core::storage=off"}}, [] {
    // Before set-up every record is dropped unevaluated.
    QDB_LOG(Level::Error, kDatabase, "before set-up {}", counted(0));
    setup_logger(2);
    QDB_LOG(Level::Debug, kDatabase, "Adding vector with ID: {}", counted(1));
    QDB_LOG(Level::Trace, kStorage, "trace {}", counted(2));
    QDB_LOG(Level::Info, kDatabase, "Added vector: a (total: {})", counted(1));
    return side_effects.load();
  });
  EXPECT_EQ(child.exit_code, 1);
  EXPECT_EQ(without_times(child.err),
            "[T INFO  quarndb::core::database] Added vector: a (total: 1)\n");
}

// The default directive lets info through, yet no target of the system is decided by it: an info
// record of a quarndb target is dropped before its arguments are computed, while a record of a
// target no directive names still follows the default.
TEST(SetupLogger, RecordNoDirectiveOfItsTargetPassesEvaluatesNothing) {
  ChildResult child = run_in_child({{"RUST_LOG", "quarndb=warn"}}, [] {
    setup_logger(2);
    QDB_LOG(Level::Info, kDatabase, "Added vector: a (total: {})", counted(1));
    QDB_LOG(Level::Debug, kEngine, "Starting auto-relationship detection for vector: {}",
            counted(1));
    QDB_LOG(Level::Warn, kStorage, "warn {}", counted(10));
    QDB_LOG(Level::Info, "other", "foreign {}", counted(100));
    QDB_LOG(Level::Debug, "other", "foreign {}", counted(1));
    return side_effects.load();
  });
  EXPECT_EQ(child.exit_code, 2);  // the two records written, nothing else
  EXPECT_EQ(without_times(child.err),
            "[T WARN  quarndb::core::storage] warn 10\n"
            "[T INFO  other] foreign 100\n");
}

TEST(SetupLogger, SecondSetupOnlyWarns) {
  ChildResult child = run_in_child({{"RUST_LOG", "a/b/c"}}, [] {
    setup_logger(2);
    ::setenv("RUST_LOG", "quarndb=trace,x=y=z", 1);
    ::setenv("RUST_LOG_STYLE", "always", 1);
    setup_logger(4);
    log_sample();
    return 0;
  });
  EXPECT_EQ(without_times(child.err),
            "warning: invalid logging spec 'a/b/c', ignoring it (too many '/'s)\n"
            "warning: invalid logging spec 'x=y=z', ignoring it\n"
            "[T INFO  quarndb::core::database] Added vector: a (total: 1)\n"
            "[T WARN  quarndb::core::database] Failed to detect auto-relationships for vector a: "
            "boom\\u{a}second line\n");
}

TEST(SetupLogger, RecordsOfEightThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  const std::string padding(150, 'x');
  ChildResult child = run_in_child({}, [&] {
    // Several set-ups racing: exactly one installs, the others change nothing.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([] { setup_logger(2); });
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) {
          QDB_LOG(Level::Info, kDatabase, "thread {} record {} {}\nend {}/{}", t, i, padding, t, i);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0);

  std::set<std::pair<int, int>> seen;
  RE2 record(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  quarndb::core::database\] thread (\d+) )"
             R"(record (\d+) (x{150})\\u\{a\}end (\d+)/(\d+)\n)");
  re2::StringPiece rest(child.err);
  int t = 0, i = 0, t2 = 0, i2 = 0;
  std::string xs;
  while (RE2::Consume(&rest, record, &t, &i, &xs, &t2, &i2)) {
    EXPECT_EQ(std::pair(t, i), std::pair(t2, i2));
    EXPECT_TRUE(seen.emplace(t, i).second) << t << " " << i;
  }
  EXPECT_TRUE(rest.empty()) << "unparsed output from: " << rest.substr(0, 400);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace quarndb::logging
