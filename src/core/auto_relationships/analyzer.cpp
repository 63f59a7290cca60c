#include "core/auto_relationships/analyzer.hpp"

namespace quarndb {

Result<RelationshipAnalyzer::Candidates> RelationshipAnalyzer::analyze(
    const QuarnVector& vector, const VectorMap& others,
    const AutoRelationshipConfig& config) const {
  const PreparedVectors prepared(vector, others, config, AnalyzerNeeds::of(algorithm_type()));
  const size_t last = prepared.size() - 1;
  return analyze_prepared(prepared[last], OtherVectors(prepared, last), config);
}

}  // namespace quarndb
