#include "export_conversion.hpp"

#include <cmath>
#include <span>
#include <utility>

#include "errors.hpp"
#include "json_conversion.hpp"
#include "py_values.hpp"
#include "record_conversion.hpp"

namespace quarndb::py {
namespace {

// float_to_py is the document's number for a stored float: the exactly widened double, None when
// it is not finite.
PyRef float_to_py(float value) {
  if (!std::isfinite(value)) return none();
  return new_float(static_cast<double>(value));
}

PyRef embedding_to_py_list(std::span<const float> embedding) {
  PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(embedding.size())));
  for (size_t i = 0; i < embedding.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), float_to_py(embedding[i]).release());
  }
  return list;
}

PyRef vector_to_py(const ExportSnapshot& snapshot, const SerializableQuarnVector& vector,
                   PyRef id) {
  auto [created, updated] =
      timestamps_to_py_strs(vector.created_at, vector.updated_at, UtcDesignator::Z);
  return new_dict({
      {"created_at", std::move(created)},
      {"embedding", embedding_to_py_list(snapshot.embedding(vector))},
      {"id", std::move(id)},
      {"metadata", packed_to_py_dict(vector.metadata_packed())},
      {"updated_at", std::move(updated)},
  });
}

PyRef relationship_to_py(const RelationshipCopy& relationship) {
  const StoredRelationship& stored = relationship.stored;
  // A stored relationship has one time, written as both.
  auto [created, updated] =
      timestamps_to_py_strs(stored.created_at, stored.created_at, UtcDesignator::Z);
  return new_dict({
      {"created_at", std::move(created)},
      {"id", new_str(stored.id.text())},
      {"metadata", packed_to_py_dict(metadata_view(stored.metadata.get()))},
      {"relationship_type", new_str(variant_name(stored.relationship_type))},
      {"source_id", new_str(relationship.source_id)},
      {"strength", float_to_py(stored.strength)},
      {"target_id", new_str(relationship.target_id)},
      {"updated_at", std::move(updated)},
  });
}

}  // namespace

PyRef export_snapshot_to_py(const ExportSnapshot& snapshot) {
  PyRef vectors = check_new(PyDict_New());
  for (const SerializableQuarnVector& vector : snapshot.vectors) {
    // One str for the identifier, under its member name and as the record's "id".
    PyRef id = new_str(vector.id);
    PyRef record = vector_to_py(snapshot, vector, PyRef::borrow(id.get()));
    if (PyDict_SetItem(vectors.get(), id.get(), record.get()) < 0) throw_python_error();
  }
  PyRef relationships = new_list(snapshot.relationships, relationship_to_py);
  const ExportStatistics& counts = snapshot.statistics;
  return new_dict({
      {"exported_at", new_str(format_rfc3339(snapshot.exported_at, UtcDesignator::PlusZero))},
      {"relationships", std::move(relationships)},
      {"statistics", new_dict({
                         {"dimension", counts.dimension ? new_int(*counts.dimension) : none()},
                         {"relationship_count", new_int(counts.relationship_count)},
                         {"vector_count", new_int(counts.vector_count)},
                     })},
      {"vectors", std::move(vectors)},
      {"version", new_str(kModuleVersion)},
  });
}

}  // namespace quarndb::py
