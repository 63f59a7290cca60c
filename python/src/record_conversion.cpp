#include "record_conversion.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "core/rfc3339.hpp"
#include "errors.hpp"
#include "json_conversion.hpp"
#include "numpy_api.hpp"
#include "py_values.hpp"

namespace quarndb::py {
namespace {

// new_float32_array makes a one-dimensional, C-contiguous, writeable float32 array owning `length`
// values, not yet set.
PyRef new_float32_array(size_t length) {
  ensure_numpy_api();
  npy_intp shape = static_cast<npy_intp>(length);
  return check_new(PyArray_SimpleNew(1, &shape, NPY_FLOAT32));
}

float* float32_data(const PyRef& array) {
  return static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

}  // namespace

std::pair<PyRef, PyRef> timestamps_to_py_strs(Timestamp created_at, Timestamp updated_at,
                                              UtcDesignator designator) {
  PyRef created = new_str(format_rfc3339(created_at, designator));
  PyRef updated = updated_at == created_at ? PyRef::borrow(created.get())
                                           : new_str(format_rfc3339(updated_at, designator));
  return {std::move(created), std::move(updated)};
}

PyRef stored_vector_to_py_dict(const VectorStorage& store, std::string_view id) {
  // Every stored embedding is as long as the dimension slot, which never changes once set: the
  // array is made before the shard is locked and filled under its lock.
  const std::optional<uint64_t> dimension = store.dimension();
  if (!dimension) return {};
  // Asking for an absent vector must not import NumPy: until its API is loaded, it is loaded only
  // for a vector that is there.
  if (quarndb_numpy_api == nullptr && !store.vector_exists(id)) return {};
  PyRef embedding = new_float32_array(*dimension);
  struct Snapshot {
    std::shared_ptr<const MetadataRecord> metadata;
    Timestamp created_at;
    Timestamp updated_at;
  };
  const std::optional<Snapshot> snapshot =
      store.read(id, [&](const StoredVector* stored) -> std::optional<Snapshot> {
        if (stored == nullptr) return std::nullopt;
        const std::span<const float> values = stored->embedding();
        std::memcpy(float32_data(embedding), values.data(),
                    std::min<size_t>(values.size(), *dimension) * sizeof(float));
        return Snapshot{stored->metadata_record(), stored->created_at(), stored->updated_at()};
      });
  if (!snapshot) return {};
  auto [created, updated] = timestamps_to_py_strs(snapshot->created_at, snapshot->updated_at);
  return new_dict({
      {"id", new_str(id)},
      {"embedding", std::move(embedding)},
      {"metadata", packed_to_py_dict(metadata_view(snapshot->metadata.get()))},
      {"created_at", std::move(created)},
      {"updated_at", std::move(updated)},
  });
}

PyRef relationship_to_py_dict(const RelationshipCopy& relationship) {
  const StoredRelationship& stored = relationship.stored;
  // One str each for the source and the target, shared by both of their keys; a stored
  // relationship has one time, written as both.
  PyRef source = new_str(relationship.source_id);
  PyRef target = new_str(relationship.target_id);
  auto [created, updated] = timestamps_to_py_strs(stored.created_at, stored.created_at);
  return new_dict({
      {"id", new_str(stored.id.text())},
      {"from_id", PyRef::borrow(source.get())},
      {"source_id", PyRef::borrow(source.get())},
      {"to_id", PyRef::borrow(target.get())},
      {"target_id", PyRef::borrow(target.get())},
      {"relationship_type", new_str(to_string(stored.relationship_type))},
      {"strength", new_float(static_cast<double>(stored.strength))},
      {"metadata", packed_to_py_dict(metadata_view(stored.metadata.get()))},
      {"created_at", std::move(created)},
      {"updated_at", std::move(updated)},
  });
}

}  // namespace quarndb::py
