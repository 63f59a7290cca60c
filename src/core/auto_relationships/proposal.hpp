// What the four analyzers share: a proposal before it becomes a candidate, the score formula, the
// top-k they rank with, and the step that makes the kept proposals candidates.
//
//   BestProposals best(config.max_relationships_per_vector);
//   offer(best, &Proposal::strength, {at, type, false, s, c, score_of(c, s, weight)}, at);
//   return materialise(std::move(best).take_sorted(), vector, others, AlgorithmType::Similarity);
#pragma once

#include <cstdint>
#include <vector>

#include "core/auto_relationships/analyzer.hpp"
#include "core/best_candidates.hpp"

namespace quarndb {

// score_of is a proposal's score: its confidence and strength (each before any clamping) weighed
// 2 : 3, times the weight of the rule that proposed it.
inline constexpr float kConfidenceShare = 0.4f;
inline constexpr float kStrengthShare = 0.6f;
constexpr float score_of(float confidence, float strength, float rule_weight) {
  return (confidence * kConfidenceShare + strength * kStrengthShare) * rule_weight;
}

// Proposal is a candidate before it is materialised: identifiers are copied only for the
// proposals that survive an analyzer's cut.
struct Proposal {
  Position other;
  RelationshipType type;
  bool from_other;  // the other vector is the source
  float strength;
  float confidence;
  float score;
};

// BestProposals ranks proposals by what an analyzer ranks by (strength or score), then by their
// place in the order an analysis over every other vector makes them (the others' order, then the
// order of the rules), whatever order they are offered in.
using BestProposals = TopRanked<Proposal>;
using RankKey = float Proposal::*;

// offer offers `p` ranked by `key` at place `order`; false when it never can be kept.
inline bool offer(BestProposals& best, RankKey key, const Proposal& p, uint64_t order) {
  return best.offer({p.*key, order, p});
}

// offer_if_confident offers a proposal that passes the confidence filter. Filtering as proposals
// are made keeps exactly those a filter over the finished list would keep, without ranking the
// many that fail it. A NaN on either side fails the comparison.
inline void offer_if_confident(BestProposals& best, RankKey key, const Proposal& p, uint64_t order,
                               float min_confidence) {
  if (p.confidence >= min_confidence) offer(best, key, p, order);
}

// materialise makes the ranked proposals of `vector` candidates of `kind`.
RelationshipAnalyzer::Candidates materialise(const std::vector<BestProposals::Ranked>& found,
                                             const Subject& vector, const DetectionRows& others,
                                             AlgorithmType kind);

}  // namespace quarndb
