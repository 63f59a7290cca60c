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

PyObject* dict_key(const char* literal) {
  // Guarded by the GIL. Literals of the same text at different addresses share one interned str.
  static absl::flat_hash_map<const char*, PyObject*> by_address;
  if (auto it = by_address.find(literal); it != by_address.end()) return it->second;
  PyObject* key = dict_key(std::string_view(literal));
  by_address.emplace(literal, key);
  return key;
}

}  // namespace quarndb::py
