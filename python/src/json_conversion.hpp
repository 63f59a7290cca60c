// Conversions between Python values and the core's JSON values and packed metadata. Towards JSON a
// value is probed in a fixed order (None, bool, integer, float, str, list, dict, then its str()
// text), and metadata dicts are packed under the same rules; back towards Python every call builds
// new objects.
//
//   auto record = py_dict_to_metadata_record(dict);  // raises on a non-str key, a failing str()
//   PyRef dict = packed_to_py_dict(metadata_view(record.get()));
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>

#include "core/metadata_record.hpp"
#include "core/packed_metadata.hpp"
#include "core/records.hpp"
#include "errors.hpp"
#include "py_ref.hpp"

namespace quarndb::py {

// kMaxMetadataDepth bounds how deeply lists and dicts may nest inside one metadata dict (the dict
// itself counts as one), whichever way the metadata comes in; deeper values, and a list or dict that
// contains itself, raise RecursionError instead of exhausting the native stack. An import's data
// may nest kDocumentDepthAllowance levels more around its records' other values.
inline constexpr size_t kMaxMetadataDepth = 256;
inline constexpr size_t kDocumentDepthAllowance = 16;
inline constexpr size_t kMaxDocumentDepth = kMaxMetadataDepth + kDocumentDepthAllowance;

// enter_py_container counts one more level of nesting, raising RecursionError past the limit.
void enter_py_container(size_t& depth_left);

// py_to_json_value converts any Python value, `depth_left` levels of lists and dicts deep at most;
// no value is refused, but a failing str(), a text that does not encode as UTF-8, and an exception
// other than an ordinary one (KeyboardInterrupt, MemoryError, ...) from the value's own __index__
// or __float__ raise. NaN and the infinities become null; integers from -2^63 to 2^64 - 1 stay
// exact. A dict (or subclass) becomes a sorted object, walked in its own order: a later key with
// the same text replaces an earlier one; keys must be str.
JsonValue py_to_json_value(PyObject* object, size_t depth_left);
// py_dict_to_metadata_record converts a metadata dict under the same rules straight into its
// stored record (null for an empty dict), without building a map.
std::shared_ptr<const MetadataRecord> py_dict_to_metadata_record(PyObject* dict);

// for_each_dict_item calls fn(PyRef& key, PyObject* value) for every item of a dict in its own
// order, both held while fn runs. Converting a value can run Python code that changes the dict;
// like the interpreter's own dict iterator, the walk stops with RuntimeError when the size or the
// set of keys changed.
template <class Fn>
void for_each_dict_item(PyObject* dict, Fn&& fn) {
  const Py_ssize_t initial_size = PyDict_GET_SIZE(dict);
  Py_ssize_t remaining = initial_size;
  Py_ssize_t position = 0;
  PyObject* raw_key = nullptr;
  PyObject* raw_value = nullptr;
  while (true) {
    if (PyDict_GET_SIZE(dict) != initial_size) {
      raise_error(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    if (!PyDict_Next(dict, &position, &raw_key, &raw_value)) break;
    if (remaining == 0) raise_error(PyExc_RuntimeError, "dictionary keys changed during iteration");
    --remaining;
    PyRef key = PyRef::borrow(raw_key);
    const PyRef value = PyRef::borrow(raw_value);
    fn(key, value.get());
  }
}

// for_each_list_item calls fn(PyObject* item) for the items of a list, each held while fn runs,
// and returns how many it visited. Converting an item can run Python code that changes the list:
// the length is read again before each item, and items appended meanwhile are not taken.
template <class Fn>
size_t for_each_list_item(PyObject* list, Fn&& fn) {
  const Py_ssize_t initial_length = PyList_GET_SIZE(list);
  Py_ssize_t i = 0;
  for (; i < initial_length && i < PyList_GET_SIZE(list); ++i) {
    const PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    fn(item.get());
  }
  return static_cast<size_t>(i);
}

// json_value_to_py builds a new Python value; objects become dicts in sorted key order.
PyRef json_value_to_py(const JsonValue& value);
// metadata_to_py_dict builds a new dict, one entry per metadata entry.
PyRef metadata_to_py_dict(const Metadata& metadata);
// packed_to_py_dict and packed_value_to_py build the same straight from packed bytes.
PyRef packed_to_py_dict(PackedObject metadata);
PyRef packed_value_to_py(PackedValue value);

}  // namespace quarndb::py
