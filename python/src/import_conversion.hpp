// The import as the Python module reads it: the dict import_data is given, read straight into the
// records the core inserts (embeddings as floats, metadata packed), without making a JSON document
// of it first. Every value is converted as a document's would be, so the errors, their order and
// their texts are those of the core's reading of the same document (core/import_document.hpp).
//
//   Result<ImportDocument> document = py_dict_to_import_document(data);
//   if (document) db.import_document(std::move(*document));
#pragma once

#include <Python.h>

#include "core/import_document.hpp"
#include "core/result.hpp"

namespace quarndb::py {

// py_dict_to_import_document reads the whole dict before anything is inserted. A value that does
// not convert raises its Python exception, whatever else is wrong (the whole dict is walked, in
// its own order, every value converted); otherwise a missing section or a malformed record is the
// core's error for it. Metadata nested deeper than kMaxMetadataDepth raises RecursionError, as it
// does for add_vector.
Result<ImportDocument> py_dict_to_import_document(PyObject* data);

}  // namespace quarndb::py
