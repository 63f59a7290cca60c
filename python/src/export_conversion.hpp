// The export document as the Python module returns it: a dict written straight from the stores'
// snapshot, equal in every key, value, type, order and text to the core's JSON document converted
// with json_value_to_py, without building that document first.
//
//   PyRef document = export_snapshot_to_py(db.export_snapshot());
//   list(document) == ["exported_at", "relationships", "statistics", "vectors", "version"]
#pragma once

#include <Python.h>

#include "core/export_document.hpp"
#include "py_ref.hpp"

namespace quarndb::py {

// export_snapshot_to_py writes the document's dict: members in byte-wise name order, vectors keyed
// by identifier in that order, floats widened to doubles and non-finite ones as None, record times
// ending in "Z", the export's time in "+00:00", relationship types by their capitalised names.
PyRef export_snapshot_to_py(const ExportSnapshot& snapshot);

}  // namespace quarndb::py
