// The similarity rule: a Semantic relationship to every examined other whose cosine similarity
// with the vector reaches the threshold, ranked by strength.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "core/auto_relationships/analyzers.hpp"
#include "core/auto_relationships/proposal.hpp"
#include "core/clamp_unit.hpp"
#include "core/cosine.hpp"

namespace quarndb {
namespace {

// The weight of the similarity rule in a proposal's score.
constexpr float kSimilarityWeight = 0.9f;

// confidence is how far a proposed similarity lies above the threshold, as a share of the room
// above it: (s - t) / (1 - t) in [0, 1]. A threshold of 1 or more leaves no room, and every
// similarity that reaches it counts in full, whatever its last bit.
float confidence_of(float s, float threshold) {
  return threshold < 1.0f ? clamp_unit((s - threshold) / (1.0f - threshold)) : 1.0f;
}

}  // namespace

Result<RelationshipAnalyzer::Candidates> SimilarityAnalyzer::analyze_rows(
    const Subject& vector, const DetectionRows& others, const AutoRelationshipConfig& config) {
  const std::span<const float> mine = vector.embedding;
  // The vector's own row is no other; a row under its identifier counts towards the examined
  // number, though it is never proposed.
  const uint64_t count = others.size() - (vector.excluded ? 1 : 0);
  const uint64_t examine = std::min<uint64_t>(count, config.max_analysis_candidates);
  uint64_t examined = 0;
  std::optional<CoreError> failure;
  BestProposals best(config.max_relationships_per_vector);
  others.visit_embeddings([&](Position at, std::span<const float> theirs, float norm) {
    if (examined == examine) return false;
    if (at == vector.excluded) return true;
    ++examined;
    if (at == vector.unproposed) return true;
    // Only a caller's map may hold embeddings of another length: the store holds one length.
    if (theirs.size() != mine.size()) {
      failure = CoreError::invalid_parameter(
          "embedding_dimension",
          fmt::format("Mismatched dimensions: {} vs {}", mine.size(), theirs.size()));
      return false;
    }
    // An all-zero embedding is similar to nothing.
    float s = 0.0f;
    if (vector.norm != 0.0f && norm != 0.0f) {
      s = cosine_from(cosine_dot(mine.data(), vector.norm, theirs.data(), norm, mine.size()),
                      vector.norm, norm);
    }
    if (!(s >= config.similarity_threshold)) return true;  // NaN is never proposed
    const float confidence = confidence_of(s, config.similarity_threshold);
    offer(best, &Proposal::strength,
          {at, RelationshipType::Semantic, false, clamp_unit(s), confidence,
           score_of(confidence, s, kSimilarityWeight)},
          at);
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return materialise(std::move(best).take_sorted(), vector, others, AlgorithmType::Similarity);
}

}  // namespace quarndb
