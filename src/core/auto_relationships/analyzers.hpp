// The four analyzers of detection, and the two readings of metadata they are built on: a vector's
// point in time (extract_timestamp) and its category path (hierarchy_path). Each rule is written
// once here, with where its cut falls and when a later match can no longer enter, and serves the
// store and a map alike (DetectionRows).
//
//   TemporalAnalyzer temporal;
//   auto found = temporal.analyze(vector, others, config);  // Temporal candidates, closest first
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/auto_relationships/analyzer.hpp"
#include "core/clamp_unit.hpp"
#include "core/cosine.hpp"

namespace quarndb {

// SimilarityAnalyzer proposes a Semantic relationship to every examined vector whose cosine
// similarity reaches `similarity_threshold`; it examines at most `max_analysis_candidates` others
// and fails only when an examined embedding has another length. Ranked by strength.
class SimilarityAnalyzer final : public RelationshipAnalyzer {
 public:
  AlgorithmType algorithm_type() const override { return AlgorithmType::Similarity; }
  AnalyzerNeeds needs() const override { return {.similarity = true}; }

  // similarity is the cosine similarity the analyzer ranks an examined other by, from the
  // cosine_dot of the two embeddings and their kept norms; 0 when either embedding is all zeros.
  static float similarity(float dot, float norm, float other_norm) {
    return norm != 0.0f && other_norm != 0.0f ? cosine_from(dot, norm, other_norm) : 0.0f;
  }
  // proposes tells whether an examined other of similarity `s` is proposed (NaN never is).
  static bool proposes(float s, const AutoRelationshipConfig& config) {
    return s >= config.similarity_threshold;
  }
  // confidence is how far a proposed similarity lies above the threshold, as a share of the room
  // above it: (s - t) / (1 - t) in [0, 1]. A threshold of 1 or more leaves no room, and every
  // similarity that reaches it counts in full, whatever its last bit.
  static float confidence(float s, const AutoRelationshipConfig& config) {
    const float threshold = config.similarity_threshold;
    return threshold < 1.0f ? clamp_unit((s - threshold) / (1.0f - threshold)) : 1.0f;
  }

 private:
  Result<Candidates> analyze_rows(const Subject& vector, const DetectionRows& others,
                                  const AutoRelationshipConfig& config) const override;
};

// MetadataAnalyzer proposes, per other vector, a Hierarchical relationship for a shared category,
// an Associative one for shared tags and a Hierarchical one from a parent the vector names.
// Filtered by `min_confidence`, ranked by score.
class MetadataAnalyzer final : public RelationshipAnalyzer {
 public:
  AlgorithmType algorithm_type() const override { return AlgorithmType::Metadata; }
  AnalyzerNeeds needs() const override { return {.metadata = true}; }

  // tags_may_rank tells whether a proposal for shared tags may make the cut beside
  // `category_proposals` and `parent_proposals` proposals of the other rules (each one vector's
  // category or parent match, counted as the analysis counts them). More of them never make it
  // true again, so a count reached partway settles it.
  static bool tags_may_rank(const AutoRelationshipConfig& config, uint64_t category_proposals,
                            uint64_t parent_proposals);
  // category_rule_proposes tells whether the category rule's fixed confidence passes the filter,
  // so that its matches count.
  static bool category_rule_proposes(const AutoRelationshipConfig& config);
  // best_tag_score is the highest score a tag proposal may have: that of a full overlap when the
  // weight is not negative, since the score then grows with the overlap; infinity when it is, since
  // the rounded score of a negative weight may rise above both ends of the overlap's range.
  static float best_tag_score(const AutoRelationshipConfig& config);

  // What each rule proposes for one other vector, before the confidence filter: the category
  // rule and the parent rule propose fixed values; the tag rule's follow from the sizes of the two
  // tag sets of the first tag field where both hold tags and share at least `min_shared_tags`,
  // and from how many they share. A score is never NaN.
  struct Scored {
    float strength;
    float confidence;
    float score;
  };
  static Scored category_proposal(const AutoRelationshipConfig& config);
  static Scored tag_proposal(size_t shared, size_t mine, size_t theirs,
                             const AutoRelationshipConfig& config);
  // tag_rule is the tag rule's proposal for one other vector, nothing when it proposes none:
  // `theirs(k)` is the size of the other's tag set k and `shared(k)` how many tags the two sets k
  // share, asked for only where both sets hold tags.
  template <class Theirs, class Shared>
  static std::optional<Scored> tag_rule(const DetectionValues& mine, Theirs&& theirs,
                                        Shared&& shared, const AutoRelationshipConfig& config) {
    for (size_t k = 0; k < mine.tag_set_count(); ++k) {
      const size_t a = mine.tag_set(k).size();
      if (a == 0) continue;
      const size_t b = theirs(k);
      if (b == 0) continue;
      const size_t in_both = shared(k);
      if (in_both < config.metadata_config.min_shared_tags) continue;
      return tag_proposal(in_both, a, b, config);
    }
    return std::nullopt;
  }
  static constexpr Scored kParentProposal{0.9f, 0.95f, 0.736f};  // (0.95 × 0.4 + 0.9 × 0.6) × 0.8

 private:
  Result<Candidates> analyze_rows(const Subject& vector, const DetectionRows& others,
                                  const AutoRelationshipConfig& config) const override;
};

// TemporalAnalyzer proposes a Temporal relationship to every vector whose point in time lies within
// `window_secs` of the vector's own, stronger the closer it is. Ranked by strength.
class TemporalAnalyzer final : public RelationshipAnalyzer {
 public:
  AlgorithmType algorithm_type() const override { return AlgorithmType::Temporal; }
  AnalyzerNeeds needs() const override { return {.temporal = true}; }

  // closeness is 1 - d / window for two points in time d whole seconds apart, nothing when they
  // lie farther apart than the window.
  static std::optional<float> closeness(Timestamp a, Timestamp b, int64_t window);
  // strength is what a proposal of that closeness is ranked by.
  static float strength(float closeness, const AutoRelationshipConfig& config) {
    return clamp_unit(closeness * config.temporal_config.strength_factor);
  }
  // strengths_ordered holds when no strength can be NaN (a positive window, a finite factor), so
  // that a proposal's rank follows from its strength and visiting order alone: the `limit`
  // strongest, the earlier of equal ones, are kept.
  static bool strengths_ordered(const AutoRelationshipConfig& config) {
    return config.temporal_config.window_secs > 0 &&
           std::isfinite(config.temporal_config.strength_factor);
  }

 private:
  Result<Candidates> analyze_rows(const Subject& vector, const DetectionRows& others,
                                  const AutoRelationshipConfig& config) const override;
};

// HierarchicalAnalyzer proposes a relationship between two vectors whose category paths begin
// alike: Hierarchical from the shorter path to the longer one, Semantic for equally long paths.
// Filtered by `min_confidence`, ranked by score.
class HierarchicalAnalyzer final : public RelationshipAnalyzer {
 public:
  AlgorithmType algorithm_type() const override { return AlgorithmType::Hierarchical; }
  AnalyzerNeeds needs() const override { return {.hierarchical = true}; }

 private:
  Result<Candidates> analyze_rows(const Subject& vector, const DetectionRows& others,
                                  const AutoRelationshipConfig& config) const override;
};

// registered_analyzers lists one analyzer of every kind that has one, in the order the engine
// runs them: Similarity, Metadata, Temporal, Hierarchical.
std::span<const RelationshipAnalyzer* const> registered_analyzers();

// extract_timestamp is the vector's point in time: metadata_point_in_time of its metadata (the
// first of `timestamp_fields` that reads as a time), or its `created_at` when none does.
Timestamp extract_timestamp(const QuarnVector& vector,
                            const std::vector<std::string>& timestamp_fields);

// hierarchy_path is the vector's category path: the "category" string, the "parent_category"
// string, then the pieces of the "category_path" string split at every "/" (empty pieces kept).
std::vector<std::string> hierarchy_path(const QuarnVector& vector);

}  // namespace quarndb
