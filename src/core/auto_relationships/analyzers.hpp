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
class SimilarityAnalyzer final : public RelationshipAnalyzer {
 public:
  AlgorithmType algorithm_type() const override { return AlgorithmType::Similarity; }
  AnalyzerNeeds needs() const override { return {.similarity = true}; }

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
  bool filters_by_confidence() const override { return true; }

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
  bool filters_by_confidence() const override { return true; }

 private:
  Result<Candidates> analyze_rows(const Subject& vector, const DetectionRows& others,
                                  const AutoRelationshipConfig& config) const override;
};

// registered_analyzers lists one analyzer of every kind that has one, in the order the engine
// runs them: Similarity, Metadata, Temporal, Hierarchical.
std::span<const RelationshipAnalyzer* const> registered_analyzers();

}  // namespace quarndb
