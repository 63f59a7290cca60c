// StoredRelationship: what the relationship store keeps of one relationship, no more than its
// facts. The endpoints are the graph nodes the edge joins, the UUID stays in its 16 bytes, one
// time serves as both (a stored relationship is never modified), and metadata is packed like a
// vector's (MetadataRecord: one block), absent or empty metadata costing a null pointer. to_record
// writes the whole QuarnRelationship out when one is read; RelationshipCopy carries one out of the
// store with its endpoints' identifiers, its metadata still packed and shared.
//
//   auto s = StoredRelationship::create(RelationshipType::Causal, 0.5f, nullptr);
//   QuarnRelationship r = s.to_record("a", "b");  // r.id is the UUID's text
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/metadata_record.hpp"
#include "core/records.hpp"
#include "core/uuid.hpp"

namespace quarndb {

struct StoredRelationship {
  Uuid id;
  Timestamp created_at;
  float strength = 0.0f;
  RelationshipType relationship_type = RelationshipType::Semantic;
  std::shared_ptr<const MetadataRecord> metadata;  // null when there is none or it is empty

  // create makes a new record: a random version-4 UUID, one clock reading, the strength clamped
  // into [0, 1] (NaN and -0 pass unchanged), the metadata's stored record (null for none).
  static StoredRelationship create(RelationshipType type, float strength,
                                   std::shared_ptr<const MetadataRecord> metadata);

  // to_record writes the record out with its endpoints' identifiers.
  QuarnRelationship to_record(std::string_view source_id, std::string_view target_id) const;
};

// RelationshipCopy is one stored relationship copied out of the store with its endpoints.
struct RelationshipCopy {
  std::string source_id;
  std::string target_id;
  StoredRelationship stored;
};

}  // namespace quarndb
