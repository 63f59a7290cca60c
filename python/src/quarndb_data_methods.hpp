// The whole-database methods of the Python class QuarnDB: statistics, export to one dict and
// import from such a dict. quarndb_class.cpp places these entries in the class's method table.
#pragma once

#include <Python.h>

namespace quarndb::py::data_methods {

extern const PyMethodDef kGetStatistics;
extern const PyMethodDef kExportData;
extern const PyMethodDef kImportData;

}  // namespace quarndb::py::data_methods
