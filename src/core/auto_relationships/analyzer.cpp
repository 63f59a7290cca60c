#include "core/auto_relationships/analyzer.hpp"

namespace quarndb {

AnalyzerNeeds AnalyzerNeeds::of(AlgorithmType kind) {
  AnalyzerNeeds needs;
  switch (kind) {
    case AlgorithmType::Similarity:
      needs.similarity = true;
      break;
    case AlgorithmType::Metadata:
      needs.metadata = true;
      break;
    case AlgorithmType::Temporal:
      needs.temporal = true;
      break;
    case AlgorithmType::Hierarchical:
      needs.hierarchical = true;
      break;
    case AlgorithmType::Semantic:
      break;
  }
  return needs;
}

PreparedVectors::PreparedVectors(const VectorMap& vectors, const AutoRelationshipConfig& config,
                                 AnalyzerNeeds needs) {
  entries_.reserve(vectors.size());
  for (const auto& [id, vector] : vectors)
    entries_.push_back(prepare_vector(vector, config, needs));
}

OtherVectors::OtherVectors(const PreparedVectors& all) : before_(all.entries()) {}

OtherVectors::OtherVectors(const PreparedVectors& all, size_t excluded)
    : before_(all.entries().first(excluded)), after_(all.entries().subspan(excluded + 1)) {}

Result<RelationshipAnalyzer::Candidates> RelationshipAnalyzer::analyze(
    const QuarnVector& vector, const VectorMap& others,
    const AutoRelationshipConfig& config) const {
  const AnalyzerNeeds needs = AnalyzerNeeds::of(algorithm_type());
  const PreparedVector prepared = prepare_vector(vector, config, needs);
  const PreparedVectors prepared_others(others, config, needs);
  return analyze_prepared(prepared, OtherVectors(prepared_others), config);
}

}  // namespace quarndb
