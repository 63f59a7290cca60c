#include "core/stored_relationship.hpp"

#include <string>
#include <utility>

#include "core/clamp_unit.hpp"

namespace quarndb {

StoredRelationship StoredRelationship::create(RelationshipType type, float strength,
                                              std::shared_ptr<const MetadataRecord> metadata) {
  StoredRelationship r;
  r.metadata = std::move(metadata);
  r.id = Uuid::random_v4();
  r.relationship_type = type;
  r.strength = clamp_unit(strength);
  r.created_at = now();
  return r;
}

QuarnRelationship StoredRelationship::to_record(std::string_view source_id,
                                                std::string_view target_id) const {
  QuarnRelationship r;
  r.id = id.text();
  r.source_id = std::string(source_id);
  r.target_id = std::string(target_id);
  r.relationship_type = relationship_type;
  r.strength = strength;
  if (metadata) r.metadata = metadata->values();
  r.created_at = created_at;
  r.updated_at = created_at;
  return r;
}

}  // namespace quarndb
