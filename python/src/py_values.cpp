#include "py_values.hpp"

#include <absl/container/flat_hash_map.h>

#include <string>

namespace quarndb::py {

PyObject* dict_key(std::string_view text) {
  // Guarded by the GIL, like every call into this module. The keys live as long as the process:
  // they are a handful of fixed names.
  static absl::flat_hash_map<std::string, PyObject*> keys;
  if (auto it = keys.find(absl::string_view(text.data(), text.size())); it != keys.end()) {
    return it->second;
  }
  PyObject* key =
      check_new(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
          .release();
  PyUnicode_InternInPlace(&key);
  keys.emplace(std::string(text), key);
  return key;
}

}  // namespace quarndb::py
