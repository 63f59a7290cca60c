// The search method of the Python class QuarnDB: a float32 query and an optional SearchParams in,
// a ranked list of SearchResult objects out. quarndb_class.cpp places the entry in the class's
// method table.
#pragma once

#include <Python.h>

namespace quarndb::py::search_methods {

extern const PyMethodDef kSearch;

}  // namespace quarndb::py::search_methods
