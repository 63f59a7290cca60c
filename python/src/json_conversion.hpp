// Conversions between Python values and the core's JSON values and metadata maps. Towards JSON a
// value is probed in a fixed order (None, bool, integer, float, str, list, dict, then its str()
// text); back towards Python every call builds new objects.
//
//   Metadata metadata = py_dict_to_metadata(dict);   // raises on a non-str key, a failing str()
//   PyRef dict = metadata_to_py_dict(vector.metadata);
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>

#include "core/metadata_record.hpp"
#include "core/packed_metadata.hpp"
#include "core/records.hpp"
#include "py_ref.hpp"

namespace quarndb::py {

// kMaxMetadataDepth bounds how deeply lists and dicts may nest inside one metadata dict (the dict
// itself counts as one); deeper values, and a list or dict that contains itself, raise
// RecursionError instead of exhausting the native stack. Whole documents (the import data) may
// nest kDocumentDepthAllowance levels more, so that a database whose metadata sits at the limit
// can be exported and imported again.
inline constexpr size_t kMaxMetadataDepth = 256;
inline constexpr size_t kDocumentDepthAllowance = 16;

// py_to_json_value converts any Python value; no value is refused, but a failing str(), a text that
// does not encode as UTF-8, and an exception other than an ordinary one (KeyboardInterrupt,
// MemoryError, ...) from the value's own __index__ or __float__ raise. NaN and the infinities
// become null; integers from -2^63 to 2^64 - 1 stay exact.
JsonValue py_to_json_value(PyObject* object);
// py_dict_to_json_map converts a dict (or subclass) walked in its own order into a sorted object;
// a later key with the same text replaces an earlier one. Keys must be str.
JsonValue::object_t py_dict_to_json_map(PyObject* dict);
// py_dict_to_metadata converts a metadata dict.
Metadata py_dict_to_metadata(PyObject* dict);
// py_dict_to_metadata_record converts a metadata dict under the same rules straight into its
// stored record (null for an empty dict), without building a map.
std::shared_ptr<const MetadataRecord> py_dict_to_metadata_record(PyObject* dict);

// json_value_to_py builds a new Python value; objects become dicts in sorted key order.
PyRef json_value_to_py(const JsonValue& value);
// metadata_to_py_dict builds a new dict, one entry per metadata entry.
PyRef metadata_to_py_dict(const Metadata& metadata);
// packed_to_py_dict and packed_value_to_py build the same straight from packed bytes.
PyRef packed_to_py_dict(PackedObject metadata);
PyRef packed_value_to_py(PackedValue value);

}  // namespace quarndb::py
