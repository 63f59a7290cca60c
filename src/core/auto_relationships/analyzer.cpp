#include "core/auto_relationships/analyzer.hpp"

#include <memory>

namespace quarndb {

Result<RelationshipAnalyzer::Candidates> RelationshipAnalyzer::analyze(
    const QuarnVector& vector, const VectorMap& others,
    const AutoRelationshipConfig& config) const {
  const MapRows map(
      others, std::make_shared<const DerivationSettings>(DerivationSettings::of(config, needs())),
      &vector);
  return analyze_rows(map.subject(), map.rows(), config);
}

}  // namespace quarndb
