#include "core/export_document.hpp"

#include <algorithm>
#include <cmath>

#include "core/rfc3339.hpp"

namespace quarndb {
namespace {

JsonValue float_to_json(float value) {
  // A float widens to a double exactly; the document keeps that double rather than a short
  // decimal so that reading it back into a float gives the very same bits.
  if (!std::isfinite(value)) return JsonValue(nullptr);
  return JsonValue(static_cast<double>(value));
}

JsonValue embedding_to_json(std::span<const float> embedding) {
  JsonValue::array_t elements;
  elements.reserve(embedding.size());
  // Each element is made in place: a moved-from temporary would still cost a call to the JSON
  // library's out-of-line destructor per number.
  for (float value : embedding) {
    if (std::isfinite(value)) {
      elements.emplace_back(static_cast<double>(value));
    } else {
      elements.emplace_back(nullptr);
    }
  }
  return JsonValue(std::move(elements));
}

JsonValue vector_to_json(const ExportSnapshot& snapshot, const SerializableQuarnVector& vector) {
  JsonValue::object_t object;
  object.emplace("created_at", format_rfc3339(vector.created_at, UtcDesignator::Z));
  object.emplace("embedding", embedding_to_json(snapshot.embedding(vector)));
  object.emplace("id", vector.id);
  object.emplace("metadata", unpack_metadata(vector.metadata_packed()));
  object.emplace("updated_at", format_rfc3339(vector.updated_at, UtcDesignator::Z));
  return JsonValue(std::move(object));
}

JsonValue relationship_to_json(const RelationshipCopy& relationship) {
  const StoredRelationship& stored = relationship.stored;
  // A stored relationship has one time, written as both.
  const std::string time = format_rfc3339(stored.created_at, UtcDesignator::Z);
  JsonValue::object_t object;
  object.emplace("created_at", time);
  object.emplace("id", stored.id.text());
  object.emplace("metadata", unpack_metadata(metadata_view(stored.metadata.get())));
  object.emplace("relationship_type", std::string(variant_name(stored.relationship_type)));
  object.emplace("source_id", relationship.source_id);
  object.emplace("strength", float_to_json(stored.strength));
  object.emplace("target_id", relationship.target_id);
  object.emplace("updated_at", time);
  return JsonValue(std::move(object));
}

}  // namespace

JsonValue build_export_document(const ExportSnapshot& snapshot) {
  // The snapshot's vectors are sorted already: each is appended at the end of the sorted object
  // instead of walking the tree from its root, a cache miss per level.
  JsonValue::object_t vector_objects;
  for (const SerializableQuarnVector& vector : snapshot.vectors) {
    vector_objects.emplace_hint(vector_objects.end(), vector.id, vector_to_json(snapshot, vector));
  }
  const ExportStatistics& statistics = snapshot.statistics;
  JsonValue::object_t stats;
  stats.emplace("dimension", statistics.dimension ? JsonValue(*statistics.dimension) : JsonValue());
  stats.emplace("relationship_count", JsonValue(statistics.relationship_count));
  stats.emplace("vector_count", JsonValue(statistics.vector_count));

  JsonValue::array_t relationship_objects;
  relationship_objects.reserve(snapshot.relationships.size());
  for (const RelationshipCopy& relationship : snapshot.relationships) {
    relationship_objects.push_back(relationship_to_json(relationship));
  }

  JsonValue::object_t document;
  document.emplace("exported_at", format_rfc3339(snapshot.exported_at, UtcDesignator::PlusZero));
  document.emplace("relationships", std::move(relationship_objects));
  document.emplace("statistics", std::move(stats));
  document.emplace("vectors", std::move(vector_objects));
  document.emplace("version", std::string(kModuleVersion));
  return JsonValue(std::move(document));
}

}  // namespace quarndb
