#include "py_values.hpp"

#include "core/flat_map.hpp"

namespace quarndb::py {

PyObject* dict_key(const char* literal) {
  // Guarded by the GIL, like every call into this module. The keys live as long as the process:
  // they are a handful of fixed names. Literals of the same text at different addresses share one
  // str, the interpreter's interned one.
  static FlatMap<const char*, PyObject*> keys;
  if (auto it = keys.find(literal); it != keys.end()) return it->second;
  PyObject* key = check_new(PyUnicode_InternFromString(literal)).release();
  keys.emplace(literal, key);
  return key;
}

}  // namespace quarndb::py
