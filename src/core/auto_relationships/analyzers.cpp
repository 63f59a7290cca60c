// The registry of the analyzers, the derivation settings their needs ask for, and an analysis over
// a caller's map.
#include "core/auto_relationships/analyzers.hpp"

#include <memory>

namespace quarndb {

Result<RelationshipAnalyzer::Candidates> RelationshipAnalyzer::analyze(
    const QuarnVector& vector, const VectorMap& others,
    const AutoRelationshipConfig& config) const {
  const MapRows map(
      others, std::make_shared<const DerivationSettings>(DerivationSettings::of(config, needs())),
      &vector);
  return rule_(map.subject(), map.rows(), config);
}

std::span<const RelationshipAnalyzer* const> registered_analyzers() {
  static const SimilarityAnalyzer similarity;
  static const MetadataAnalyzer metadata;
  static const TemporalAnalyzer temporal;
  static const HierarchicalAnalyzer hierarchical;
  static const RelationshipAnalyzer* const kRegistry[] = {&similarity, &metadata, &temporal,
                                                          &hierarchical};
  return kRegistry;
}

DerivationSettings DerivationSettings::of(const AutoRelationshipConfig& config,
                                          AnalyzerNeeds needs) {
  DerivationSettings settings;
  settings.needs = needs;
  if (needs.metadata) {
    settings.category_fields = config.metadata_config.category_fields;
    settings.parent_fields = config.metadata_config.parent_fields;
    settings.tag_fields = config.metadata_config.tag_fields;
  }
  if (needs.temporal) settings.timestamp_fields = config.temporal_config.timestamp_fields;
  return settings;
}

}  // namespace quarndb
