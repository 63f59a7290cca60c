// The module functions about detection that use no database: building a detection configuration
// dictionary from keyword arguments, and listing the algorithm names. module.cpp registers them.
#pragma once

#include <Python.h>

namespace quarndb::py::detection_functions {

extern const PyMethodDef kCreateAutoRelationshipConfig;
extern const PyMethodDef kGetAlgorithmTypes;

}  // namespace quarndb::py::detection_functions
