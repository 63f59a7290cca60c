#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/auto_relationships/analyzers.hpp"
#include "detection_test_support.hpp"

namespace quarndb {
namespace {

using testing::iteration_order;
using testing::kCreated;
using testing::map_of;
using testing::meta;
using testing::pairs;
using testing::path_of;
using testing::time_of;
using testing::vec;

using namespace std::chrono_literals;
using A = AlgorithmType;
using R = RelationshipType;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

AutoRelationshipConfig enabled_config() {
  AutoRelationshipConfig config;
  config.enabled = true;
  return config;
}

// ulps_apart counts the representable floats between a and b.
int64_t ulps_apart(float a, float b) {
  auto ordered = [](float f) {
    const int32_t bits = std::bit_cast<int32_t>(f);
    return bits < 0 ? int64_t{INT32_MIN} - bits : int64_t{bits};
  };
  return std::abs(ordered(a) - ordered(b));
}

// Expected is a worked value. Most come out as the float nearest to the stated decimal; where the
// 32-bit evaluation of the formula lands a unit or two in the last place away from it, `ulps` says
// how far, so every other value is held to exact equality.
struct Expected {
  float value;
  int ulps = 0;
};

void expect_value(const char* what, float actual, Expected expected) {
  if (std::isnan(expected.value)) {
    EXPECT_TRUE(std::isnan(actual)) << what << " = " << actual;
    return;
  }
  EXPECT_LE(ulps_apart(actual, expected.value), expected.ulps)
      << what << ": " << actual << " vs " << expected.value;
}

struct ExpectedCandidate {
  std::string source;
  std::string target;
  RelationshipType type;
  Expected strength;
  Expected confidence;
  Expected score;
};

void expect_candidates(const std::vector<RelationshipCandidate>& actual,
                       const std::vector<ExpectedCandidate>& expected, AlgorithmType kind,
                       const std::string& label) {
  SCOPED_TRACE(label);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    const RelationshipCandidate& a = actual[i];
    const ExpectedCandidate& e = expected[i];
    EXPECT_EQ(a.source_id, e.source);
    EXPECT_EQ(a.target_id, e.target);
    EXPECT_EQ(a.relationship_type, e.type);
    EXPECT_EQ(a.algorithm, kind);
    EXPECT_TRUE(a.metadata.empty());
    expect_value("strength", a.strength, e.strength);
    expect_value("confidence", a.confidence, e.confidence);
    expect_value("score", a.score, e.score);
  }
}

// ---------------------------------------------------------------------------------------------
// Similarity

TEST(SimilarityAnalyzer, WorkedValues) {
  // Two-dimensional pairs whose cosine similarity is exactly the float named: the other embedding
  // has a sum of squares of exactly 1.
  struct Case {
    const char* label;
    float threshold;
    std::vector<float> mine;
    std::vector<float> theirs;
    std::vector<ExpectedCandidate> expected;
  };
  const Case cases[] = {
      {"0.85 at the default threshold",
       0.7f,
       {1, 0},
       {0.85f, 0.526782691f},
       // (0.85f - 0.7f) / (1 - 0.7f) rounds two units above 0.5 in 32-bit arithmetic, which moves
       // the score one unit above 0.639.
       {{"a", "b", R::Semantic, {0.85f}, {0.5f, 2}, {0.639f, 1}}}},
      {"exactly the threshold",
       0.7f,
       {1, 0},
       {0.7f, 0.714142859f},
       {{"a", "b", R::Semantic, {0.7f}, {0.0f}, {0.378f}}}},
      {"identical embeddings", 0.7f, {3, 4}, {3, 4}, {{"a", "b", R::Semantic, {1}, {1}, {0.9f}}}},
      {"opposite embeddings, threshold -1",
       -1.0f,
       {1, 0},
       {-1, 0},
       {{"a", "b", R::Semantic, {0}, {0}, {-0.54f}}}},
      {"zero embedding, threshold 0",
       0.0f,
       {0, 0},
       {1, 0},
       {{"a", "b", R::Semantic, {0}, {0}, {0}}}},
      {"zero embedding, threshold 0.1", 0.1f, {0, 0}, {1, 0}, {}},
      {"threshold above 1", 1.5f, {3, 4}, {3, 4}, {}},
      {"threshold 1 and similarity 1: no room above the threshold, a full confidence",
       1.0f,
       {3, 4},
       {3, 4},
       {{"a", "b", R::Semantic, {1}, {1}, {0.9f}}}},
      {"NaN threshold", kNaN, {3, 4}, {3, 4}, {}},
      {"below the threshold", 0.7f, {1, 0}, {0, 1}, {}},
  };
  const SimilarityAnalyzer analyzer;
  for (const Case& c : cases) {
    AutoRelationshipConfig config = enabled_config();
    config.similarity_threshold = c.threshold;
    auto found = analyzer.analyze(vec("a", c.mine), map_of({vec("b", c.theirs)}), config);
    ASSERT_TRUE(found) << c.label;
    expect_candidates(*found, c.expected, A::Similarity, c.label);
  }
}

TEST(SimilarityAnalyzer, ThresholdOfOneLinksEqualEmbeddingsWhateverTheirRounding) {
  // Equal embeddings have a cosine of 1 give or take the last bit, depending on their length and
  // values; at a threshold of 1 they are linked with full confidence either way.
  for (const size_t dimension : {size_t{3}, size_t{17}, size_t{384}, size_t{1000}}) {
    std::vector<float> e(dimension);
    for (size_t i = 0; i < dimension; ++i) e[i] = 0.1f + 0.37f * static_cast<float>(i % 11);
    AutoRelationshipConfig config = testing::config_with({A::Similarity});
    config.similarity_threshold = 1.0f;
    const auto found = SimilarityAnalyzer().analyze(vec("a", e), map_of({vec("b", e)}), config);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u) << "dimension " << dimension;
    EXPECT_EQ((*found)[0].confidence, 1.0f) << "dimension " << dimension;
  }
}

TEST(SimilarityAnalyzer, RanksByStrengthVisitOrderBreaksTiesAndCuts) {
  // b and d are equally similar to a; c is the closest; e is below the threshold.
  const VectorMap others =
      map_of({vec("b", {0.75f, 0.661437869f}), vec("c", {0.85f, 0.526782691f}),
              vec("d", {0.75f, 0.661437869f}), vec("e", {0, 1}), vec("f", {0.7f, 0.714142859f})});
  AutoRelationshipConfig config = enabled_config();
  config.max_relationships_per_vector = 3;
  auto found = SimilarityAnalyzer().analyze(vec("a", {1, 0}), others, config);
  ASSERT_TRUE(found);
  std::vector<std::string> ties;
  for (const std::string& id : iteration_order(others)) {
    if (id == "b" || id == "d") ties.push_back("a>" + id);
  }
  EXPECT_EQ(pairs(*found), (std::vector<std::string>{"a>c", ties[0], ties[1]}));
  config.max_relationships_per_vector = 0;
  EXPECT_TRUE(SimilarityAnalyzer().analyze(vec("a", {1, 0}), others, config)->empty());
}

TEST(SimilarityAnalyzer, SkipsItselfAndExaminesAtMostTheConfiguredNumber) {
  AutoRelationshipConfig config = enabled_config();
  // The vector itself among the others: never a candidate to itself.
  const VectorMap with_self = map_of({vec("a", {1, 0}), vec("b", {1, 0})});
  auto found = SimilarityAnalyzer().analyze(vec("a", {1, 0}), with_self, config);
  EXPECT_EQ(pairs(*found), (std::vector<std::string>{"a>b"}));
  // With room for one, the vector itself counts towards the examined number when visited first.
  config.max_analysis_candidates = 1;
  found = SimilarityAnalyzer().analyze(vec("a", {1, 0}), with_self, config);
  EXPECT_EQ(found->size(), iteration_order(with_self)[0] == "a" ? 0u : 1u);
  // Nothing examined: no error even though the others have another length.
  config.max_analysis_candidates = 0;
  found = SimilarityAnalyzer().analyze(vec("a", {1, 0}), map_of({vec("b", {1, 0, 0})}), config);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  config.max_analysis_candidates = 1000;
  found = SimilarityAnalyzer().analyze(vec("a", {1, 0}), {}, config);
  EXPECT_TRUE(found && found->empty());
}

TEST(SimilarityAnalyzer, AnotherLengthFailsTheWholeAnalysis) {
  // b would be a candidate, whichever of the two is visited first.
  const VectorMap others = map_of({vec("b", {1, 0}), vec("c", {1, 0, 0})});
  auto found = SimilarityAnalyzer().analyze(vec("a", {1, 0}), others, enabled_config());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "Invalid parameter: embedding_dimension = Mismatched dimensions: 2 vs 3");
}

// ---------------------------------------------------------------------------------------------
// Metadata

TEST(MetadataAnalyzer, RulesAndWorkedValues) {
  struct Case {
    const char* label;
    JsonValue mine;
    JsonValue theirs;
    std::vector<ExpectedCandidate> expected;
    float min_confidence = 0.5f;
    uint64_t min_shared_tags = 1;
  };
  // The shared-category score (0.8 × 0.4 + 0.8 × 0.6) × 0.8 is one unit above 0.64 in 32 bits.
  const ExpectedCandidate category{"a", "b", R::Hierarchical, {0.8f}, {0.8f}, {0.64f, 1}};
  const ExpectedCandidate equal_tags{"a", "b", R::Associative, {0.6f}, {1.0f}, {0.608f}};
  const ExpectedCandidate parent{"b", "a", R::Hierarchical, {0.9f}, {0.95f}, {0.736f}};
  const Case cases[] = {
      {"same category", {{"category", "x"}}, {{"category", "x"}}, {category}},
      {"category differs in case", {{"category", "X"}}, {{"category", "x"}}, {}},
      {"same number as category", {{"category", 5}}, {{"category", 5}}, {}},
      {"categories differ, types equal: one candidate",
       {{"category", "x"}, {"type", "t"}, {"class", "k"}},
       {{"category", "y"}, {"type", "t"}, {"class", "k"}},
       {category}},
      {"parent reference", {{"parent", "b"}}, JsonValue::object(), {parent}},
      {"category naming the other vector", {{"category", "b"}}, JsonValue::object(), {parent}},
      {"duplicate tags count once",
       {{"tags", {"x", "y"}}},
       {{"tags", {"y", "x", "x"}}},
       {equal_tags}},
      {"a third of the tags shared: below the default confidence",
       {{"tags", {"x", "y"}}},
       {{"tags", {"y", "z"}}},
       {}},
      {"a third of the tags shared, no confidence floor",
       {{"tags", {"x", "y"}}},
       {{"tags", {"y", "z"}}},
       // j = 1/3 and m = j × 0.6 land one unit above 0.2 and the score one above 0.2026667.
       {{"a", "b", R::Associative, {0.2f, 1}, {1.0f / 3.0f}, {0.2026667f, 1}}},
       0.0f},
      {"non-string tags are ignored",
       {{"tags", {"x", 1, nullptr}}},
       {{"tags", {"x"}}},
       {equal_tags}},
      {"empty, numeric or string tags are no list: keywords decide",
       {{"tags", JsonValue::array()}, {"keywords", {"k"}}},
       {{"tags", {"x"}}, {"keywords", {"k"}}},
       {equal_tags}},
      {"tags that are a string or numbers are no list",
       {{"tags", "x"}, {"labels", {1, 2}}},
       {{"tags", "x"}, {"labels", {1, 2}}},
       {}},
      {"too few shared tags: keywords decide",
       {{"tags", {"x", "y"}}, {"keywords", {"p", "q"}}},
       {{"tags", {"x", "z"}}, {"keywords", {"q", "p"}}},
       {equal_tags},
       0.5f,
       2},
      {"category and tags: both, category first",
       {{"category", "c"}, {"tags", {"x"}}},
       {{"category", "c"}, {"tags", {"x"}}},
       {category, equal_tags}},
  };
  const MetadataAnalyzer analyzer;
  for (const Case& c : cases) {
    AutoRelationshipConfig config = enabled_config();
    config.min_confidence = c.min_confidence;
    config.metadata_config.min_shared_tags = c.min_shared_tags;
    auto found = analyzer.analyze(meta("a", c.mine), map_of({meta("b", c.theirs)}), config);
    ASSERT_TRUE(found) << c.label;
    expect_candidates(*found, c.expected, A::Metadata, c.label);
  }
}

TEST(MetadataAnalyzer, ParentRuleReadsOnlyTheAnalysedVector) {
  const QuarnVector child = meta("a", {{"parent", "p"}});
  const QuarnVector parent = meta("p", JsonValue::object());
  EXPECT_EQ(pairs(*MetadataAnalyzer().analyze(child, map_of({parent}), enabled_config())),
            (std::vector<std::string>{"p>a"}));
  EXPECT_TRUE(MetadataAnalyzer().analyze(parent, map_of({child}), enabled_config())->empty());
}

TEST(MetadataAnalyzer, ParentsThenCategoriesThenTags) {
  // "category" is also a parent field, so the category value must not name a vector.
  const QuarnVector vector = meta("a", {{"parent", "p"}, {"category", "shared"}, {"tags", {"t"}}});
  const VectorMap others =
      map_of({meta("t", {{"tags", {"t"}}}), meta("c", {{"category", "shared"}}),
              meta("p", JsonValue::object())});
  EXPECT_EQ(pairs(*MetadataAnalyzer().analyze(vector, others, enabled_config())),
            (std::vector<std::string>{"p>a", "a>c", "a>t"}));
}

TEST(MetadataAnalyzer, OddSettingsAreUsedAsGiven) {
  const QuarnVector a = meta("a", {{"category", "c"}, {"tags", {"x"}}});
  const VectorMap others = map_of({meta("b", {{"category", "c"}, {"tags", {"x"}}})});
  AutoRelationshipConfig config = enabled_config();
  config.metadata_config.category_match_strength = kNaN;
  EXPECT_EQ(MetadataAnalyzer().analyze(a, others, config)->size(), 1u);  // tags only
  config.metadata_config.category_match_strength = 1.5f;
  config.metadata_config.tag_weight = -1.0f;
  config.min_confidence = 0.0f;
  expect_candidates(*MetadataAnalyzer().analyze(a, others, config),
                    {{"a", "b", R::Hierarchical, {1}, {1}, {1.2f}},
                     {"a", "b", R::Associative, {0}, {1}, {(0.4f - 0.6f) * 0.8f}}},
                    A::Metadata, "strength above 1, negative tag weight");
  config.metadata_config.tag_weight = kNaN;  // the smaller of NaN and 1 is 1
  expect_candidates(*MetadataAnalyzer().analyze(meta("a", {{"tags", {"x"}}}), others, config),
                    {{"a", "b", R::Associative, {1}, {1}, {0.8f}}}, A::Metadata, "NaN tag weight");
}

// ---------------------------------------------------------------------------------------------
// Temporal

Timestamp utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return Timestamp(std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(hh) +
                   std::chrono::minutes(mm) + std::chrono::seconds(ss));
}

TEST(PointInTime, FirstUsableFieldElseCreationTime) {
  struct Case {
    JsonValue metadata;
    Timestamp expected;
  };
  const Case cases[] = {
      {{{"timestamp", "2024-03-01T12:00:00+02:00"}}, utc(2024, 3, 1, 10)},
      {{{"timestamp", "2024-03-01t10:00:00z"}}, utc(2024, 3, 1, 10)},
      {{{"timestamp", "2024-03-01 10:00:00-00:30"}}, utc(2024, 3, 1, 10, 30)},
      {{{"timestamp", "2024-03-01T10:00:00.123456789987Z"}}, utc(2024, 3, 1, 10) + 123456789ns},
      {{{"timestamp", "2024-03-01 10:00:00"}}, utc(2024, 3, 1, 10)},
      {{{"timestamp", "2024-03-01"}}, utc(2024, 3, 1)},
      {{{"timestamp", "2024/03/15 01:02:03"}}, utc(2024, 3, 15, 1, 2, 3)},
      {{{"date", "2024/03/15"}}, utc(2024, 3, 15)},
      {{{"date", "03/15/2024 23:59:59"}}, utc(2024, 3, 15, 23, 59, 59)},
      {{{"date", "03/15/2024"}}, utc(2024, 3, 15)},
      {{{"timestamp", 1700000000}}, utc(2023, 11, 14, 22, 13, 20)},
      {{{"timestamp", -86400}}, utc(1969, 12, 31)},
      // Not a point in time: the extraction falls through to the record's creation time.
      {{{"timestamp", "2024-03-01T12:00:00"}}, kCreated},  // no offset
      {{{"timestamp", "2024-02-30"}}, kCreated},
      {{{"timestamp", "2024-03-01 10:00:00 "}}, kCreated},
      {{{"timestamp", "1700000000"}}, kCreated},
      {{{"timestamp", 1700000000.5}}, kCreated},
      {{{"timestamp", 1700000000.0}}, kCreated},
      {{{"timestamp", std::numeric_limits<uint64_t>::max()}}, kCreated},
      {{{"timestamp", std::numeric_limits<int64_t>::max()}}, kCreated},  // beyond the clock
      {{{"timestamp", "9999-12-31T23:59:59Z"}}, kCreated},               // beyond the clock
      {{{"timestamp", nullptr}}, kCreated},
      {{{"timestamp", true}}, kCreated},
      {{{"timestamp", {1700000000}}}, kCreated},
      {{{"timestamp", {{"s", 1700000000}}}}, kCreated},
      {{{"when", "2024-03-01"}}, kCreated},
      // The first usable key wins, in the configured order, not the map's.
      {{{"timestamp", "soon"}, {"created_at", "2024-01-01"}}, utc(2024, 1, 1)},
      {{{"time", "2024-01-02"}, {"date", "2024-01-03"}}, utc(2024, 1, 3)},
  };
  const std::vector<std::string> fields = TemporalAnalyzerConfig().timestamp_fields;
  for (const Case& c : cases) {
    EXPECT_EQ(time_of(vec("a", {1}, c.metadata), fields), c.expected) << c.metadata;
  }
  EXPECT_EQ(time_of(vec("a", {1}, {{"timestamp", 1700000000}}), {}), kCreated);
}

TEST(TemporalAnalyzer, WorkedValues) {
  struct Case {
    const char* label;
    Timestamp::duration later_by;  // how much later the analysed vector is than the other
    std::vector<ExpectedCandidate> expected;
    int64_t window = 86400;
  };
  const float one_second = 1.0f - 1.0f / 86400.0f;
  const Case cases[] = {
      {"same second", 0s, {{"a", "b", R::Temporal, {0.7f}, {1}, {0.574f}}}},
      {"twelve hours", 12h, {{"a", "b", R::Temporal, {0.35f}, {0.5f}, {0.287f}}}},
      {"twelve hours, other side", -12h, {{"a", "b", R::Temporal, {0.35f}, {0.5f}, {0.287f}}}},
      {"exactly a day", 24h, {{"a", "b", R::Temporal, {0}, {0}, {0}}}},
      {"a day and 0.9 s truncates to a day",
       86400s + 900ms,
       {{"a", "b", R::Temporal, {0}, {0}, {0}}}},
      {"a day and a second", 86401s, {}},
      {"-1.9 s truncates toward zero",
       -1900ms,
       {{"a",
         "b",
         R::Temporal,
         {one_second * 0.7f},
         {one_second},
         {(one_second * 0.4f + one_second * 0.7f * 0.6f) * 0.7f}}}},
      {"window 0, same second: NaN", 999ms, {{"a", "b", R::Temporal, {kNaN}, {kNaN}, {kNaN}}}, 0},
      {"window 0, a second apart", 1s, {}, 0},
      {"negative window", 0s, {}, -1},
  };
  for (const Case& c : cases) {
    AutoRelationshipConfig config = enabled_config();
    config.temporal_config.window_secs = c.window;
    const QuarnVector a = vec("a", {1}, JsonValue::object(), kCreated + c.later_by);
    auto found = TemporalAnalyzer().analyze(a, map_of({vec("b", {1})}), config);
    ASSERT_TRUE(found);
    expect_candidates(*found, c.expected, A::Temporal, c.label);
  }
}

TEST(TemporalAnalyzer, StoredMillisecondsApartRelateBothWays) {
  const QuarnVector a = vec("a", {1}, JsonValue::object(), kCreated);
  const QuarnVector b = vec("b", {1}, JsonValue::object(), kCreated + 3ms);
  expect_candidates(*TemporalAnalyzer().analyze(a, map_of({b}), enabled_config()),
                    {{"a", "b", R::Temporal, {0.7f}, {1}, {0.574f}}}, A::Temporal, "a");
  expect_candidates(*TemporalAnalyzer().analyze(b, map_of({a}), enabled_config()),
                    {{"b", "a", R::Temporal, {0.7f}, {1}, {0.574f}}}, A::Temporal, "b");
}

TEST(TemporalAnalyzer, ClosestFirstVisitOrderBreaksTies) {
  const QuarnVector a = vec("a", {1}, {{"timestamp", 1000000}});
  const VectorMap others =
      map_of({vec("far", {1}, {{"timestamp", 1000100}}), vec("x", {1}, {{"timestamp", 1000010}}),
              vec("y", {1}, {{"timestamp", 999990}})});
  AutoRelationshipConfig config = enabled_config();
  config.max_relationships_per_vector = 1;
  std::string first;
  for (const std::string& id : iteration_order(others)) {
    if (first.empty() && id != "far") first = id;
  }
  EXPECT_EQ(pairs(*TemporalAnalyzer().analyze(a, others, config)),
            (std::vector<std::string>{"a>" + first}));
}

// ---------------------------------------------------------------------------------------------
// Hierarchical

TEST(CategoryPath, CategoryThenParentThenPathPieces) {
  struct Case {
    JsonValue metadata;
    std::vector<std::string> path;
  };
  const Case cases[] = {
      {JsonValue::object(), {}},
      {{{"category", "a"}}, {"a"}},
      {{{"category", "a"}, {"parent_category", "p"}}, {"a", "p"}},
      {{{"category", "a"}, {"category_path", "a/b"}}, {"a", "a", "b"}},
      {{{"category_path", "a/b/"}}, {"a", "b", ""}},
      {{{"category_path", "/a//b"}}, {"", "a", "", "b"}},
      {{{"category_path", ""}}, {""}},
      {{{"category", 3}, {"category_path", {"a", "b"}}}, {}},
      {{{"parent_category", "p"}, {"category_path", "x"}}, {"p", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(path_of(meta("v", c.metadata)), c.path) << c.metadata;
}

TEST(HierarchicalAnalyzer, WorkedValues) {
  struct Case {
    const char* label;
    const char* mine;    // category_path of the analysed vector
    const char* theirs;  // category_path of the other
    ExpectedCandidate expected;
    bool kept_by_default;
    float score_about = 0.0f;  // set where the worked score is given only approximately
  };
  const float two_thirds = 2.0f / 3.0f;
  const float third = 1.0f / 3.0f;
  const float seventh = 1.0f / 7.0f;
  const Case cases[] = {
      {"same path", "science", "science", {"a", "b", R::Semantic, {1}, {1}, {0.85f}}, true},
      {"shorter",
       "science",
       "science/physics",
       {"a", "b", R::Hierarchical, {0.4f}, {0.5f}, {0.374f}},
       true},
      {"longer",
       "science/physics",
       "science",
       {"b", "a", R::Hierarchical, {0.4f}, {0.5f}, {0.374f}},
       true},
      {"a/b/c against a/b",
       "a/b/c",
       "a/b",
       {"b", "a", R::Hierarchical, {two_thirds - 0.1f}, {two_thirds}, {0}},
       true,
       0.516f},
      {"a/b/c against a/x",
       "a/b/c",
       "a/x",
       {"b", "a", R::Hierarchical, {third - 0.1f}, {third}, {0}},
       false,
       0.232f},
      {"seven pieces against one",
       "a/1/2/3/4/5/6",
       "a",
       {"b", "a", R::Hierarchical, {0.1f}, {seventh}, {0}},
       false,
       0.0996f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const QuarnVector a = meta("a", {{"category_path", c.mine}});
    const VectorMap others = map_of({meta("b", {{"category_path", c.theirs}})});
    AutoRelationshipConfig config = enabled_config();
    config.min_confidence = 0.0f;
    auto found = HierarchicalAnalyzer().analyze(a, others, config);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    if (c.score_about != 0.0f) {
      EXPECT_NEAR((*found)[0].score, c.score_about, 5e-4);
      ExpectedCandidate e = c.expected;
      e.score = {(*found)[0].score};
      expect_candidates(*found, {e}, A::Hierarchical, c.label);
    } else {
      expect_candidates(*found, {c.expected}, A::Hierarchical, c.label);
    }
    EXPECT_EQ(HierarchicalAnalyzer().analyze(a, others, enabled_config())->size(),
              c.kept_by_default ? 1u : 0u);
  }
}

TEST(HierarchicalAnalyzer, EdgeCases) {
  struct Case {
    const char* label;
    JsonValue a;
    JsonValue b;
    std::vector<std::string> from_a;  // pairs found analysing a
    std::vector<std::string> from_b;  // pairs found analysing b
  };
  const Case cases[] = {
      {"same category: peers both ways",
       {{"category", "c"}},
       {{"category", "c"}},
       {"a>b"},
       {"b>a"}},
      {"category with parent category under plain category",
       {{"category", "c"}, {"parent_category", "p"}},
       {{"category", "c"}},
       {"b>a"},
       {"b>a"}},
      {"trailing slash", {{"category_path", "a/b"}}, {{"category_path", "a/b/"}}, {"a>b"}, {"a>b"}},
      {"empty paths are one empty piece",
       {{"category_path", ""}},
       {{"category_path", ""}},
       {"a>b"},
       {"b>a"}},
      {"letter case matters", {{"category", "c"}}, {{"category", "C"}}, {}, {}},
      {"no string path",
       {{"category", 1}, {"category_path", {"c"}}},
       {{"category", 1}, {"category_path", {"c"}}},
       {},
       {}},
      {"one side without a path", JsonValue::object(), {{"category", "c"}}, {}, {}},
  };
  for (const Case& c : cases) {
    const QuarnVector a = meta("a", c.a);
    const QuarnVector b = meta("b", c.b);
    EXPECT_EQ(pairs(*HierarchicalAnalyzer().analyze(a, map_of({b}), enabled_config())), c.from_a)
        << c.label;
    EXPECT_EQ(pairs(*HierarchicalAnalyzer().analyze(b, map_of({a}), enabled_config())), c.from_b)
        << c.label;
  }
  auto peers = HierarchicalAnalyzer().analyze(meta("a", {{"category_path", ""}}),
                                              map_of({meta("b", {{"category_path", ""}})}),
                                              enabled_config());
  expect_candidates(*peers, {{"a", "b", R::Semantic, {1}, {1}, {0.85f}}}, A::Hierarchical,
                    "empty paths");
}

TEST(HierarchicalAnalyzer, RanksByScoreAndCuts) {
  const QuarnVector a = meta("a", {{"category_path", "s/p"}});
  const VectorMap others =
      map_of({meta("deeper", {{"category_path", "s/p/q"}}),
              meta("peer", {{"category_path", "s/p"}}), meta("root", {{"category_path", "s"}})});
  AutoRelationshipConfig config = enabled_config();
  const auto all = HierarchicalAnalyzer().analyze(a, others, config);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(pairs(*all)[0], "a>peer");
  config.max_relationships_per_vector = 1;
  EXPECT_EQ(pairs(*HierarchicalAnalyzer().analyze(a, others, config)),
            (std::vector<std::string>{"a>peer"}));
}

}  // namespace
}  // namespace quarndb
