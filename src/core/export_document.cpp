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

JsonValue vector_to_json(std::string id, std::span<const float> embedding, Metadata metadata,
                         Timestamp created_at, Timestamp updated_at) {
  JsonValue::object_t object;
  object.emplace("created_at", format_rfc3339(created_at, UtcDesignator::Z));
  object.emplace("embedding", embedding_to_json(embedding));
  object.emplace("id", std::move(id));
  object.emplace("metadata", std::move(metadata));
  object.emplace("updated_at", format_rfc3339(updated_at, UtcDesignator::Z));
  return JsonValue(std::move(object));
}

JsonValue relationship_to_json(QuarnRelationship&& relationship) {
  JsonValue::object_t object;
  object.emplace("created_at", format_rfc3339(relationship.created_at, UtcDesignator::Z));
  object.emplace("id", std::move(relationship.id));
  object.emplace("metadata", std::move(relationship.metadata));
  object.emplace("relationship_type", std::string(variant_name(relationship.relationship_type)));
  object.emplace("source_id", std::move(relationship.source_id));
  object.emplace("strength", float_to_json(relationship.strength));
  object.emplace("target_id", std::move(relationship.target_id));
  object.emplace("updated_at", format_rfc3339(relationship.updated_at, UtcDesignator::Z));
  return JsonValue(std::move(object));
}

// document_of finishes a document around its vector objects, already keyed by identifier.
JsonValue document_of(JsonValue::object_t vector_objects,
                      std::vector<QuarnRelationship> relationships,
                      const ExportStatistics& statistics, Timestamp exported_at) {
  JsonValue::object_t stats;
  stats.emplace("dimension", statistics.dimension ? JsonValue(*statistics.dimension) : JsonValue());
  stats.emplace("relationship_count", JsonValue(statistics.relationship_count));
  stats.emplace("vector_count", JsonValue(statistics.vector_count));

  JsonValue::array_t relationship_objects;
  relationship_objects.reserve(relationships.size());
  for (QuarnRelationship& relationship : relationships) {
    relationship_objects.push_back(relationship_to_json(std::move(relationship)));
  }

  JsonValue::object_t document;
  document.emplace("exported_at", format_rfc3339(exported_at, UtcDesignator::PlusZero));
  document.emplace("relationships", std::move(relationship_objects));
  document.emplace("statistics", std::move(stats));
  document.emplace("vectors", std::move(vector_objects));
  document.emplace("version", std::string(kModuleVersion));
  return JsonValue(std::move(document));
}

}  // namespace

JsonValue build_export_document(std::vector<SerializableQuarnVector> vectors,
                                std::vector<QuarnRelationship> relationships,
                                const ExportStatistics& statistics, Timestamp exported_at) {
  // The copies come in hash-map order; sorted first, each one is appended at the end of the
  // sorted object instead of walking the tree from its root, a cache miss per level.
  std::sort(vectors.begin(), vectors.end(),
            [](const SerializableQuarnVector& a, const SerializableQuarnVector& b) {
              return a.id < b.id;
            });
  JsonValue::object_t vector_objects;
  for (SerializableQuarnVector& vector : vectors) {
    std::string id = vector.id;
    vector_objects.emplace_hint(
        vector_objects.end(), std::move(id),
        vector_to_json(std::move(vector.id), vector.embedding, std::move(vector.metadata),
                       vector.created_at, vector.updated_at));
  }
  return document_of(std::move(vector_objects), std::move(relationships), statistics, exported_at);
}

JsonValue build_export_document(ExportSnapshot snapshot) {
  // The snapshot's vectors are sorted already, and each embedding is read where it lies.
  JsonValue::object_t vector_objects;
  for (ExportedVector& vector : snapshot.vectors) {
    std::string id = vector.id;
    vector_objects.emplace_hint(
        vector_objects.end(), std::move(id),
        vector_to_json(std::move(vector.id), snapshot.embedding(vector), vector.metadata_values(),
                       vector.created_at, vector.updated_at));
  }
  return document_of(std::move(vector_objects), std::move(snapshot.relationships),
                     snapshot.statistics, snapshot.exported_at);
}

}  // namespace quarndb
