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

OtherVectors::OtherVectors(const PreparedVectors& all, size_t excluded)
    : before_(all.entries().first(excluded)),
      after_(all.entries().subspan(excluded + 1)),
      may_hold_analysed_(!all.ids_distinct()),
      dots_precomputed_(all.dots_precomputed()) {}

Result<RelationshipAnalyzer::Candidates> RelationshipAnalyzer::analyze(
    const QuarnVector& vector, const VectorMap& others,
    const AutoRelationshipConfig& config) const {
  const PreparedVectors prepared(vector, others, config, AnalyzerNeeds::of(algorithm_type()));
  const size_t last = prepared.size() - 1;
  return analyze_prepared(prepared[last], OtherVectors(prepared, last), config);
}

}  // namespace quarndb
