#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <regex>
#include <string>

#include "core/auto_relationships/engine.hpp"
#include "detection_test_support.hpp"
#include "log_capture.hpp"

namespace quarndb {
namespace {

using testing::config_with;
using testing::iteration_order;
using testing::map_of;
using testing::meta;
using testing::pairs;
using testing::vec;

using namespace std::chrono_literals;
using logging::Level;
using testing::CapturedRecord;
using testing::LogCapture;
using A = AlgorithmType;

constexpr const char* kEngine = "quarndb::core::auto_relationships::engine";

// engine_log takes the captured engine lines with every elapsed time written as "<ms>".
std::vector<CapturedRecord> engine_log() {
  static const std::regex kMillis(" in [0-9]+ms$");
  std::vector<CapturedRecord> out;
  for (CapturedRecord r : LogCapture::installed().take()) {
    if (r.target != kEngine) continue;
    r.message = std::regex_replace(r.message, kMillis, " in <ms>ms");
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace
}  // namespace quarndb

namespace quarndb::testing {
void PrintTo(const CapturedRecord& r, std::ostream* os) {
  *os << "{" << static_cast<int>(r.level) << ", " << r.target << ", \"" << r.message << "\"}";
}
}  // namespace quarndb::testing

namespace quarndb {
namespace {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::installed().take(); }
};

TEST_F(EngineTest, CallerConfigOffProposesNothingAndLogsNothing) {
  const AutoRelationshipEngine engine(config_with({A::Metadata}));
  const VectorMap others = map_of({meta("b", {{"category", "c"}})});
  AutoRelationshipConfig caller = engine.config();
  caller.enabled = false;
  EXPECT_TRUE(engine.analyze_vector(meta("a", {{"category", "c"}}), others, caller).empty());
  EXPECT_TRUE(
      engine
          .analyze_batch(map_of({meta("a", {{"category", "c"}}), meta("b", {{"category", "c"}})}),
                         caller)
          .empty());
  EXPECT_TRUE(LogCapture::installed().take().empty());
}

TEST_F(EngineTest, NoListedAnalyzerRunsButTheRunIsLogged) {
  for (const auto& algorithms : {std::vector<A>{}, std::vector<A>{A::Semantic}}) {
    const AutoRelationshipEngine engine(config_with(algorithms));
    EXPECT_TRUE(engine
                    .analyze_vector(meta("a", {{"category", "c"}}),
                                    map_of({meta("b", {{"category", "c"}})}), engine.config())
                    .empty());
    EXPECT_EQ(engine_log(),
              (std::vector<CapturedRecord>{
                  {Level::Debug, kEngine, "Starting auto-relationship detection for vector: a"},
                  {Level::Debug, kEngine, "All analyzers found 0 total candidates for vector a"},
                  {Level::Info, kEngine,
                   "Auto-relationship detection completed for vector a: 0 candidates in <ms>ms"},
              }));
  }
}

TEST_F(EngineTest, FailingAnalyzerCostsOnlyItsOwnContribution) {
  const AutoRelationshipEngine engine(config_with({A::Similarity, A::Metadata}));
  const VectorMap others =
      map_of({vec("b", {1, 0}, {{"type", "k"}}), vec("c", {1, 0, 0}, {{"type", "k"}}),
              vec("d", {1, 0}, {{"type", "k"}})});
  const auto found =
      engine.analyze_vector(vec("a", {1, 0}, {{"type", "k"}}), others, engine.config());
  EXPECT_EQ(found.size(), 3u);
  for (const auto& c : found) EXPECT_EQ(c.algorithm, A::Metadata);
  EXPECT_EQ(engine_log(),
            (std::vector<CapturedRecord>{
                {Level::Debug, kEngine, "Starting auto-relationship detection for vector: a"},
                {Level::Warn, kEngine,
                 "Algorithm Similarity failed for vector a: Invalid parameter: "
                 "embedding_dimension = Mismatched dimensions: 2 vs 3"},
                {Level::Debug, kEngine, "Algorithm Metadata found 3 candidates for vector a"},
                {Level::Debug, kEngine, "All analyzers found 3 total candidates for vector a"},
                {Level::Info, kEngine,
                 "Auto-relationship detection completed for vector a: 3 candidates in <ms>ms"},
            }));
}

TEST_F(EngineTest, SamePairFromTwoAnalyzersKeepsTheFirstAnalyzersCandidate) {
  AutoRelationshipConfig config = config_with({A::Metadata, A::Similarity});
  config.min_confidence = 0.0f;
  const AutoRelationshipEngine engine(config);
  // Similarity proposes a -> b with score 0.465, the shared category a -> b with 0.64: the
  // similarity analyzer comes first, so its lower-scored candidate is the one kept.
  const QuarnVector a = vec("a", {1, 0}, {{"category", "c"}});
  const QuarnVector b = vec("b", {0.75f, 0.661437869f}, {{"category", "c"}});
  const auto found = engine.analyze_vector(a, map_of({b}), config);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].algorithm, A::Similarity);
  EXPECT_EQ(found[0].relationship_type, RelationshipType::Semantic);
  EXPECT_EQ(found[0].strength, 0.75f);
  EXPECT_LT(found[0].score, 0.64f);
  EXPECT_EQ(engine_log()[1].message, "Algorithm Similarity found 1 candidates for vector a");
  // The reverse pair is another pair: a batch keeps both directions.
  EXPECT_EQ(pairs(engine.analyze_batch(map_of({a, b}), config)).size(), 2u);
}

TEST_F(EngineTest, ConfidenceFilterKeepsTheBoundary) {
  const AutoRelationshipEngine engine(config_with({A::Temporal}));
  const QuarnVector a = meta("a", {{"timestamp", 1'000'000}});
  // Twelve hours apart: confidence exactly 0.5, the default minimum; a second more falls short.
  const VectorMap others = map_of({meta("edge", {{"timestamp", 1'000'000 + 43200}}),
                                   meta("beyond", {{"timestamp", 1'000'000 - 43201}})});
  const auto found = engine.analyze_vector(a, others, engine.config());
  EXPECT_EQ(pairs(found), (std::vector<std::string>{"a>edge"}));
  EXPECT_EQ(found[0].confidence, 0.5f);

  AutoRelationshipConfig nan_floor = engine.config();
  nan_floor.min_confidence = std::numeric_limits<float>::quiet_NaN();
  const AutoRelationshipEngine nan_engine(nan_floor);
  EXPECT_TRUE(nan_engine.analyze_vector(a, others, nan_floor).empty());
}

TEST_F(EngineTest, RanksStablyByScoreThenCutsPerVector) {
  AutoRelationshipConfig config = config_with({A::Temporal, A::Metadata});
  // Metadata: p -> a (0.736), a -> c (0.64). Temporal: a -> t1, a -> t2 (0.574 each; p and c are
  // far away in time).
  const QuarnVector a = meta("a", {{"parent", "p"}, {"type", "k"}});
  const VectorMap others =
      map_of({meta("p", {{"timestamp", 0}}), meta("c", {{"type", "k"}, {"timestamp", 0}}),
              vec("t1"), vec("t2")});
  std::vector<std::string> temporal;
  for (const std::string& id : iteration_order(others)) {
    if (id[0] == 't') temporal.push_back("a>" + id);
  }
  const auto all = AutoRelationshipEngine(config).analyze_vector(a, others, config);
  EXPECT_EQ(pairs(all), (std::vector<std::string>{"p>a", "a>c", temporal[0], temporal[1]}));
  config.max_relationships_per_vector = 3;
  EXPECT_EQ(pairs(AutoRelationshipEngine(config).analyze_vector(a, others, config)),
            (std::vector<std::string>{"p>a", "a>c", temporal[0]}));
  config.max_relationships_per_vector = 0;
  EXPECT_TRUE(AutoRelationshipEngine(config).analyze_vector(a, others, config).empty());
}

TEST_F(EngineTest, CompletionLineCountsTheTimeSpentReadingTimestamps) {
  // Every other vector carries four timestamp keys that never parse, so reading the points in time
  // is nearly all of the run's work; the reported time must include it.
  VectorMap others;
  for (int i = 0; i < 8000; ++i) {
    others.emplace(
        "v" + std::to_string(i),
        meta("v" + std::to_string(i),
             {{"timestamp", "soon"}, {"created_at", "later"}, {"date", "never"}, {"time", "now"}}));
  }
  const AutoRelationshipEngine engine(config_with({A::Temporal}));
  const auto started = std::chrono::steady_clock::now();
  engine.analyze_vector(vec("a"), others, engine.config());
  const auto outer = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
  long long reported = -1;
  for (const CapturedRecord& r : LogCapture::installed().take()) {
    if (r.message.starts_with("Auto-relationship detection completed for vector a: ")) {
      reported = std::stoll(r.message.substr(r.message.rfind(" in ") + 4));
    }
  }
  if (outer < 8) GTEST_SKIP() << "too little work to tell the reported time apart";
  // Generous slack: a busy machine may pause the test between the engine's end and ours.
  EXPECT_GE(reported * 4, outer) << "reported " << reported << "ms of " << outer << "ms";
}

TEST(DedupeCandidates, FirstOfEveryOrderedPairSurvivesInOrder) {
  const std::string a(40, 'a');  // long enough to live outside the string's own buffer
  auto candidate = [](std::string s, std::string t, RelationshipType type) {
    RelationshipCandidate c;
    c.source_id = std::move(s);
    c.target_id = std::move(t);
    c.relationship_type = type;
    return c;
  };
  const auto kept = dedupe_candidates({
      candidate(a, "b", RelationshipType::Semantic),
      candidate(a, "b", RelationshipType::Hierarchical),
      candidate("b", a, RelationshipType::Temporal),
      candidate(a, "c", RelationshipType::Causal),
      candidate(a, "b", RelationshipType::Associative),
      candidate("b", a, RelationshipType::Semantic),
  });
  ASSERT_EQ(pairs(kept), (std::vector<std::string>{a + ">b", "b>" + a, a + ">c"}));
  EXPECT_EQ(kept[0].relationship_type, RelationshipType::Semantic);
  EXPECT_EQ(kept[1].relationship_type, RelationshipType::Temporal);
  EXPECT_TRUE(dedupe_candidates({}).empty());
}

TEST_F(EngineTest, BatchLogsProgressEveryHundredAndAtTheEnd) {
  const AutoRelationshipEngine engine(config_with({A::Metadata}));
  struct Case {
    size_t n;
    std::vector<std::string> progress;
  };
  const Case cases[] = {
      {0, {}},
      {1, {"1/1"}},
      {250, {"1/250", "101/250", "201/250", "250/250"}},
  };
  for (const Case& c : cases) {
    std::vector<QuarnVector> vectors;
    for (size_t i = 0; i < c.n; ++i) vectors.push_back(vec("v" + std::to_string(i)));
    EXPECT_TRUE(engine.analyze_batch(map_of(std::move(vectors)), engine.config()).empty());
    const auto lines = engine_log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(),
              (CapturedRecord{
                  Level::Info, kEngine,
                  fmt::format("Starting batch auto-relationship analysis for {} vectors", c.n)}));
    EXPECT_EQ(lines.back(),
              (CapturedRecord{Level::Info, kEngine,
                              "Batch auto-relationship analysis completed: 0 candidates found in "
                              "<ms>ms"}));
    std::vector<std::string> progress;
    for (const auto& line : lines) {
      if (line.message.starts_with("Batch analysis progress: ")) {
        EXPECT_EQ(line.level, Level::Debug);
        progress.push_back(line.message.substr(25, line.message.find(' ', 25) - 25));
        EXPECT_TRUE(line.message.ends_with(" vectors processed"));
      }
    }
    EXPECT_EQ(progress, c.progress);
  }
}

TEST_F(EngineTest, BatchMergesRunsEarlierRunWinsAndNothingIsCut) {
  AutoRelationshipConfig config = config_with({A::Metadata});
  config.max_relationships_per_vector = 1;
  const AutoRelationshipEngine engine(config);
  // Four vectors of one category: each run keeps one candidate, the batch all four.
  std::vector<QuarnVector> same;
  for (const char* id : {"w", "x", "y", "z"}) same.push_back(meta(id, {{"type", "k"}}));
  EXPECT_EQ(engine.analyze_batch(map_of(same), config).size(), 4u);

  // a's "category" names b, so a's run proposes b -> a as a parent (0.736) and b's run proposes
  // b -> a as a shared category (0.64): whichever run comes first keeps the pair.
  config.max_relationships_per_vector = 10;
  const AutoRelationshipEngine wide(config);
  const VectorMap both = map_of({meta("a", {{"category", "b"}}), meta("b", {{"category", "b"}})});
  const auto found = wide.analyze_batch(both, config);
  const bool a_first = iteration_order(both)[0] == "a";
  EXPECT_EQ(pairs(found), (std::vector<std::string>{"b>a", "a>b"}));
  EXPECT_EQ(found[0].confidence, a_first ? 0.95f : 0.8f);  // parent rule or shared category

  // The caller's min_confidence filters the merged list once more.
  AutoRelationshipConfig strict = config;
  strict.min_confidence = 0.9f;
  const auto confident = wide.analyze_batch(both, strict);
  EXPECT_EQ(pairs(confident), (std::vector<std::string>{"b>a"}));
  EXPECT_EQ(confident[0].confidence, 0.95f);
}

// The batch ranks its merged list by score, highest first, equal scores in the order the runs
// made them: exactly a stable sort of the merged list. Times 100 s apart give many equal scores;
// a negative strength factor gives negative scores, and a NaN factor NaN scores, which count as
// equal to every score.
TEST_F(EngineTest, BatchRanksAsAStableSortOfTheRunsByScore) {
  std::vector<QuarnVector> timed;
  for (const int t : {0, 100, 200, 300, 400, 600, 100, 0}) {
    timed.push_back(meta("v" + std::to_string(timed.size()), {{"timestamp", t}}));
  }
  const VectorMap vectors = map_of(timed);
  for (const float factor : {0.7f, -2.0f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(factor);
    AutoRelationshipConfig config = config_with({A::Temporal});
    config.temporal_config.window_secs = 1000;
    config.temporal_config.strength_factor = factor;
    config.min_confidence = 0.0f;
    const AutoRelationshipEngine engine(config);
    std::vector<RelationshipCandidate> runs;
    for (const std::string& id : iteration_order(vectors)) {
      const auto found = engine.analyze_vector(vectors.at(id), vectors, config);
      runs.insert(runs.end(), found.begin(), found.end());
    }
    std::vector<RelationshipCandidate> expected = dedupe_candidates(runs);
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    const auto batch = engine.analyze_batch(vectors, config);
    ASSERT_EQ(batch.size(), expected.size());
    EXPECT_EQ(pairs(batch), pairs(expected));
  }
}

}  // namespace
}  // namespace quarndb
