#include "record_conversion.hpp"

#include <cstring>

#include "core/rfc3339.hpp"
#include "errors.hpp"
#include "json_conversion.hpp"
#include "numpy_api.hpp"
#include "py_values.hpp"

namespace quarndb::py {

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
  PyRef dict = check_new(PyDict_New());
  auto set = [&](const char* key, PyRef value) {
    if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw_python_error();
  };
  set("id", new_str(vector.id));
  set("embedding", embedding_to_py_array(vector.embedding));
  set("metadata", metadata_to_py_dict(vector.metadata));
  set("created_at", new_str(timestamp_to_text(vector.created_at)));
  set("updated_at", new_str(timestamp_to_text(vector.updated_at)));
  return dict;
}

}  // namespace quarndb::py
