// NumPy's C API for the module. Include this header instead of NumPy's own: it makes every file
// share the one API table, which ensure_numpy_api fills the first time an array is converted, so
// that `import quarndb` itself never needs NumPy.
//
//   ensure_numpy_api();
//   if (PyArray_Check(object)) { ... }
#pragma once

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL quarndb_numpy_api
#ifndef QDB_NUMPY_API_DEFINITION
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace quarndb::py {

// ensure_numpy_api loads NumPy's API table unless it is loaded already. When NumPy cannot be
// imported, or offers no usable table, it raises ImportError "Failed to access NumPy array API
// capsule: ..." and throws PythonErrorSet; a later call tries again.
void ensure_numpy_api();

}  // namespace quarndb::py
