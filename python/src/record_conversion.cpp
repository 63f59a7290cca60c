#include "record_conversion.hpp"

#include <cstring>
#include <utility>

#include "core/rfc3339.hpp"
#include "errors.hpp"
#include "json_conversion.hpp"
#include "numpy_api.hpp"
#include "py_values.hpp"

namespace quarndb::py {
namespace {

// timestamps_to_py_strs formats a record's two times; a record never changed since it was made
// has both the same, formatted once and shared by both keys.
std::pair<PyRef, PyRef> timestamps_to_py_strs(Timestamp created_at, Timestamp updated_at) {
  PyRef created = new_str(timestamp_to_text(created_at));
  PyRef updated = updated_at == created_at ? PyRef::borrow(created.get())
                                           : new_str(timestamp_to_text(updated_at));
  return {std::move(created), std::move(updated)};
}

}  // namespace

std::string timestamp_to_text(Timestamp time) {
  return format_rfc3339(time, UtcDesignator::PlusZero);
}

PyRef embedding_to_py_array(std::span<const float> embedding) {
  ensure_numpy_api();
  npy_intp length = static_cast<npy_intp>(embedding.size());
  PyRef array = check_new(PyArray_SimpleNew(1, &length, NPY_FLOAT32));
  if (!embedding.empty()) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), embedding.data(),
                embedding.size_bytes());
  }
  return array;
}

PyRef vector_to_py_dict(const QuarnVector& vector) {
  auto [created, updated] = timestamps_to_py_strs(vector.created_at, vector.updated_at);
  return new_dict({
      {"id", new_str(vector.id)},
      {"embedding", embedding_to_py_array(vector.embedding)},
      {"metadata", metadata_to_py_dict(vector.metadata)},
      {"created_at", std::move(created)},
      {"updated_at", std::move(updated)},
  });
}

PyRef relationship_to_py_dict(const QuarnRelationship& relationship) {
  // One str each for the source and the target, shared by both of their keys.
  PyRef source = new_str(relationship.source_id);
  PyRef target = new_str(relationship.target_id);
  auto [created, updated] = timestamps_to_py_strs(relationship.created_at, relationship.updated_at);
  return new_dict({
      {"id", new_str(relationship.id)},
      {"from_id", PyRef::borrow(source.get())},
      {"source_id", PyRef::borrow(source.get())},
      {"to_id", PyRef::borrow(target.get())},
      {"target_id", PyRef::borrow(target.get())},
      {"relationship_type", new_str(to_string(relationship.relationship_type))},
      {"strength", new_float(static_cast<double>(relationship.strength))},
      {"metadata", metadata_to_py_dict(relationship.metadata)},
      {"created_at", std::move(created)},
      {"updated_at", std::move(updated)},
  });
}

}  // namespace quarndb::py
