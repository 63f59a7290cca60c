// An analysis that ends by an exception (an allocation failing half way) must leave nothing behind
// that changes what a later analysis on the same thread proposes, whichever analyzer runs in
// between.
//
// This binary replaces the global operator new so that a chosen allocation fails
// (failing_allocation.hpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "core/auto_relationships/analyzers.hpp"
#include "detection_test_support.hpp"
#include "failing_allocation.hpp"

namespace quarndb {
namespace {

using testing::config_with;
using testing::map_of;
using testing::meta;

using Row = std::tuple<std::string, std::string, RelationshipType, float, float, float>;

std::vector<Row> rows(const std::vector<RelationshipCandidate>& found) {
  std::vector<Row> out;
  for (const RelationshipCandidate& c : found) {
    out.emplace_back(c.source_id, c.target_id, c.relationship_type, c.strength, c.confidence,
                     c.score);
  }
  return out;
}

TEST(AnalyzerRecovery, FailedMetadataAnalysisLeavesNoCountsBehind) {
  // Vectors sharing a category and some of five tags with the analysed one: every rule proposes,
  // so the analysis allocates while it reads what it counted.
  std::vector<QuarnVector> stored;
  for (int i = 0; i < 40; ++i) {
    stored.push_back(meta("v" + std::to_string(i),
                          {{"category", i % 3 == 0 ? "c" : "d"},
                           {"tags", {"t" + std::to_string(i % 5), "t" + std::to_string(i % 4)}}}));
  }
  const VectorMap others = map_of(std::move(stored));
  const QuarnVector mine = meta("a", {{"category", "c"}, {"tags", {"t0", "t1", "t2"}}});
  AutoRelationshipConfig config = config_with({AlgorithmType::Metadata, AlgorithmType::Temporal});
  config.min_confidence = 0.0f;
  config.max_relationships_per_vector = 100;

  const MetadataAnalyzer metadata;
  const TemporalAnalyzer temporal;
  const auto expected = metadata.analyze(mine, others, config);
  ASSERT_TRUE(expected);
  ASSERT_GT(expected->size(), 20u);

  // Fail each allocation of one analysis in turn, from the keys it files first to the
  // candidates it returns, until one runs through.
  bool failed = true;
  for (long nth = 1; failed; ++nth) {
    allocations_until_failure = nth;
    try {
      (void)metadata.analyze(mine, others, config);
      failed = false;
    } catch (const std::bad_alloc&) {
    }
    allocations_until_failure = 0;
    // Another analyzer's analysis on the same thread in between.
    ASSERT_TRUE(temporal.analyze(mine, others, config));
    const auto again = metadata.analyze(mine, others, config);
    ASSERT_TRUE(again);
    ASSERT_EQ(rows(*again), rows(*expected)) << "after allocation " << nth << " failed";
  }
}

}  // namespace
}  // namespace quarndb
