#include <gtest/gtest.h>

#include <array>

#include "core/auto_relationships/analyzers.hpp"
#include "core/auto_relationships/config.hpp"

namespace quarndb {
namespace {

TEST(AutoRelationshipConfig, Defaults) {
  const AutoRelationshipConfig config;
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.similarity_threshold, 0.7f);
  EXPECT_EQ(config.max_relationships_per_vector, 10u);
  EXPECT_EQ(config.max_analysis_candidates, 1000u);
  EXPECT_EQ(config.min_confidence, 0.5f);
  EXPECT_FALSE(config.background_processing);
  EXPECT_EQ(config.algorithms,
            (std::vector<AlgorithmType>{AlgorithmType::Similarity, AlgorithmType::Metadata,
                                        AlgorithmType::Temporal}));
  const MetadataAnalyzerConfig& m = config.metadata_config;
  EXPECT_EQ(m.category_fields, (std::vector<std::string>{"category", "type", "class"}));
  EXPECT_EQ(m.tag_fields, (std::vector<std::string>{"tags", "keywords", "labels"}));
  EXPECT_EQ(m.parent_fields, (std::vector<std::string>{"parent", "parent_id", "category"}));
  EXPECT_EQ(m.min_shared_tags, 1u);
  EXPECT_EQ(m.category_match_strength, 0.8f);
  EXPECT_EQ(m.tag_weight, 0.6f);
  const TemporalAnalyzerConfig& t = config.temporal_config;
  EXPECT_EQ(t.timestamp_fields,
            (std::vector<std::string>{"timestamp", "created_at", "date", "time"}));
  EXPECT_EQ(t.window_secs, 86400);
  EXPECT_EQ(t.strength_factor, 0.7f);
}

TEST(AutoRelationshipConfig, CopiesShareNoLists) {
  AutoRelationshipConfig original;
  AutoRelationshipConfig copy = original;
  copy.algorithms.clear();
  copy.metadata_config.tag_fields.push_back("topics");
  copy.temporal_config.timestamp_fields[0] = "when";
  EXPECT_EQ(original.algorithms.size(), 3u);
  EXPECT_EQ(original.metadata_config.tag_fields.size(), 3u);
  EXPECT_EQ(original.temporal_config.timestamp_fields[0], "timestamp");
}

TEST(AlgorithmType, NamesAndReadingANameBack) {
  EXPECT_EQ(to_string(AlgorithmType::Hierarchical), "hierarchical");
  EXPECT_EQ(variant_name(AlgorithmType::Similarity), "Similarity");
  for (AlgorithmType kind : kAllAlgorithmTypes) {
    EXPECT_EQ(algorithm_type_from_name(to_string(kind)), kind);
    EXPECT_EQ(algorithm_type_from_name(variant_name(kind)), kind);
  }
  struct Case {
    const char* name;
    std::optional<AlgorithmType> kind;
  };
  const Case cases[] = {
      {"SIMILARITY", AlgorithmType::Similarity},
      {"sImIlArItY", AlgorithmType::Similarity},
      {"Hierarchical", AlgorithmType::Hierarchical},
      {"semantic", AlgorithmType::Semantic},
      {" similarity", std::nullopt},
      {"similarity ", std::nullopt},
      {"sim", std::nullopt},
      {"similarities", std::nullopt},
      {"", std::nullopt},
      {"temporal\n", std::nullopt},
      {"t\xC3\xA9mporal", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(algorithm_type_from_name(c.name), c.kind) << c.name;
}

TEST(RelationshipAnalyzer, EnabledOnlyWhenDetectionIsOnAndTheKindIsListed) {
  const SimilarityAnalyzer similarity;
  const MetadataAnalyzer metadata;
  const TemporalAnalyzer temporal;
  const HierarchicalAnalyzer hierarchical;
  const RelationshipAnalyzer* analyzers[] = {&similarity, &metadata, &temporal, &hierarchical};
  const AlgorithmType kinds[] = {AlgorithmType::Similarity, AlgorithmType::Metadata,
                                 AlgorithmType::Temporal, AlgorithmType::Hierarchical};
  struct Case {
    bool enabled;
    std::vector<AlgorithmType> algorithms;
    std::array<bool, 4> expected;  // similarity, metadata, temporal, hierarchical
  };
  using A = AlgorithmType;
  const Case cases[] = {
      {false, {A::Similarity, A::Metadata, A::Temporal, A::Hierarchical}, {0, 0, 0, 0}},
      {true, {A::Similarity, A::Metadata, A::Temporal}, {1, 1, 1, 0}},
      {true, {A::Temporal, A::Temporal}, {0, 0, 1, 0}},
      {true, {A::Hierarchical}, {0, 0, 0, 1}},
      {true, {A::Semantic}, {0, 0, 0, 0}},
      {true, {}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    AutoRelationshipConfig config;
    config.enabled = c.enabled;
    config.algorithms = c.algorithms;
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(analyzers[i]->algorithm_type(), kinds[i]);
      EXPECT_EQ(analyzers[i]->is_enabled(config), c.expected[i])
          << variant_name(kinds[i]) << " with " << c.algorithms.size() << " kinds listed";
    }
  }
}

}  // namespace
}  // namespace quarndb
