// The four analyzers of detection, each rule written once in its own file
// (similarity_analyzer.cpp, metadata_analyzer.cpp, temporal_analyzer.cpp,
// hierarchical_analyzer.cpp), with where its cut falls and when a later match can no longer enter,
// and the registry that lists them, beside the analysis over a caller's map (analyzers.cpp).
//
//   TemporalAnalyzer temporal;
//   auto found = temporal.analyze(vector, others, config);  // Temporal candidates, closest first
#pragma once

#include <cstddef>
#include <span>

#include "core/auto_relationships/analyzer.hpp"

namespace quarndb {

// SimilarityAnalyzer proposes a Semantic relationship to every examined vector whose cosine
// similarity reaches `similarity_threshold`; it examines at most `max_analysis_candidates` others
// and fails only when an examined embedding has another length. Ranked by strength.
struct SimilarityAnalyzer final : RelationshipAnalyzer {
  SimilarityAnalyzer()
      : RelationshipAnalyzer(AlgorithmType::Similarity, {.similarity = true}, false, analyze_rows) {
  }
  static Result<Candidates> analyze_rows(const Subject& vector, const DetectionRows& others,
                                         const AutoRelationshipConfig& config);
};

// MetadataAnalyzer proposes, per other vector, a Hierarchical relationship for a shared category,
// an Associative one for shared tags and a Hierarchical one from a parent the vector names.
// Filtered by `min_confidence`, ranked by score.
struct MetadataAnalyzer final : RelationshipAnalyzer {
  MetadataAnalyzer()
      : RelationshipAnalyzer(AlgorithmType::Metadata, {.metadata = true}, true, analyze_rows) {}
  static Result<Candidates> analyze_rows(const Subject& vector, const DetectionRows& others,
                                         const AutoRelationshipConfig& config);

  // What a rule proposes for one other vector, before the confidence filter. A score is never NaN.
  struct Scored {
    float strength;
    float confidence;
    float score;
  };
  // tag_proposal is the tag rule's proposal for two tag sets of sizes `mine` and `theirs` that
  // share `shared` tags.
  static Scored tag_proposal(size_t shared, size_t mine, size_t theirs,
                             const AutoRelationshipConfig& config);
};

// TemporalAnalyzer proposes a Temporal relationship to every vector whose point in time lies within
// `window_secs` of the vector's own, stronger the closer it is. Ranked by strength.
struct TemporalAnalyzer final : RelationshipAnalyzer {
  TemporalAnalyzer()
      : RelationshipAnalyzer(AlgorithmType::Temporal, {.temporal = true}, false, analyze_rows) {}
  static Result<Candidates> analyze_rows(const Subject& vector, const DetectionRows& others,
                                         const AutoRelationshipConfig& config);
};

// HierarchicalAnalyzer proposes a relationship between two vectors whose category paths begin
// alike: Hierarchical from the shorter path to the longer one, Semantic for equally long paths.
// Filtered by `min_confidence`, ranked by score.
struct HierarchicalAnalyzer final : RelationshipAnalyzer {
  HierarchicalAnalyzer()
      : RelationshipAnalyzer(AlgorithmType::Hierarchical, {.hierarchical = true}, true,
                             analyze_rows) {}
  static Result<Candidates> analyze_rows(const Subject& vector, const DetectionRows& others,
                                         const AutoRelationshipConfig& config);
};

// registered_analyzers lists one analyzer of every kind that has one, in the order the engine
// runs them: Similarity, Metadata, Temporal, Hierarchical.
std::span<const RelationshipAnalyzer* const> registered_analyzers();

}  // namespace quarndb
