#include "core/auto_relationships/analyzer.hpp"

#include <memory>

namespace quarndb {

Result<RelationshipAnalyzer::Candidates> RelationshipAnalyzer::analyze(
    const QuarnVector& vector, const VectorMap& others,
    const AutoRelationshipConfig& config) const {
  const auto settings =
      std::make_shared<const DerivationSettings>(DerivationSettings::of(config, needs()));
  const MapRows map(others, settings);
  const DetectionRows rows(map);
  return analyze_rows(subject_of(vector, *settings, rows.find(vector.id)), rows, config);
}

}  // namespace quarndb
