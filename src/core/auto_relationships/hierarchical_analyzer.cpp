// The hierarchical rule: a relationship between two vectors whose category paths begin alike,
// Hierarchical from the shorter path to the longer one, Semantic between equally long paths;
// filtered by confidence, ranked by score.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/auto_relationships/analyzers.hpp"
#include "core/auto_relationships/proposal.hpp"

namespace quarndb {
namespace {

// The weight of the hierarchical rule in a proposal's score.
constexpr float kHierarchicalWeight = 0.85f;

}  // namespace

Result<RelationshipAnalyzer::Candidates> HierarchicalAnalyzer::analyze_rows(
    const Subject& vector, const DetectionRows& others, const AutoRelationshipConfig& config) {
  const std::span<const TextKey> mine = vector.values.path();
  const uint64_t limit = config.max_relationships_per_vector;
  if (mine.empty() || limit == 0) return Candidates{};
  const size_t length = mine.size();
  // A row filed under the vector's first j pieces shares at least j leading pieces with it.
  const std::vector<std::string> prefixes = path_prefixes(mine);
  std::vector<KeyRef> runs;
  for (const std::string& prefix : prefixes) {
    runs.push_back(KeyRef::of(KeyKind::PathPrefix, 0, prefix));
  }

  BestProposals best(limit);
  const auto consider = [&](Position at, size_t common, size_t theirs) {
    const int64_t d = static_cast<int64_t>(length) - static_cast<int64_t>(theirs);
    const float share = static_cast<float>(common) / static_cast<float>(std::max(length, theirs));
    const float penalty = std::min(0.1f * static_cast<float>(d < 0 ? -d : d), 0.5f);
    float rank = share - penalty;
    if (rank < 0.1f) rank = 0.1f;
    // The more general vector (shorter path) is the source; equal depths relate as peers.
    offer_if_confident(
        best, &Proposal::score,
        {at, d == 0 ? RelationshipType::Semantic : RelationshipType::Hierarchical, d > 0,
         std::min(rank, 1.0f), std::min(share, 1.0f), score_of(share, rank, kHierarchicalWeight)},
        at, config.min_confidence);
  };

  // Only a vector with the very same path scores the most a relationship can (a full share, no
  // penalty), and equal scores rank in visiting order: when `limit` such vectors pass the filter,
  // they are the answer and no other needs a visit.
  std::vector<Position> same_path;
  for (size_t s = 0; s < others.shard_count() && same_path.size() < limit; ++s) {
    const ShardKeys& keys = others.keys(s);
    const Position begin = others.shard_begin(s);
    keys.rows_with(runs.back(), [&](uint32_t row) {
      if (vector.eligible(begin + row) && keys.path_length(row) == length) {
        same_path.push_back(begin + row);
      }
      return same_path.size() < limit;
    });
  }
  if (same_path.size() == limit && 1.0f >= config.min_confidence) {
    for (const Position at : same_path) consider(at, length, length);
    return materialise(std::move(best).take_sorted(), vector, others, AlgorithmType::Hierarchical);
  }

  // Otherwise every row whose path begins with the same piece is considered: how many of the
  // vector's leading runs a row is filed under is how many pieces the two share first.
  std::vector<uint32_t> filed;
  for (size_t s = 0; s < others.shard_count(); ++s) {
    const ShardKeys& keys = others.keys(s);
    const Position begin = others.shard_begin(s);
    filed.clear();
    for (const KeyRef& run : runs) {
      keys.rows_with(run, [&](uint32_t row) {
        filed.push_back(row);
        return true;
      });
    }
    std::sort(filed.begin(), filed.end());
    for (size_t i = 0; i < filed.size();) {
      size_t j = i;
      while (j < filed.size() && filed[j] == filed[i]) ++j;
      if (vector.eligible(begin + filed[i])) {
        consider(begin + filed[i], j - i, keys.path_length(filed[i]));
      }
      i = j;
    }
  }
  return materialise(std::move(best).take_sorted(), vector, others, AlgorithmType::Hierarchical);
}

}  // namespace quarndb
