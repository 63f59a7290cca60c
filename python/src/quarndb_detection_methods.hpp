// The detection methods of the Python class QuarnDB: enabling and disabling automatic relationship
// detection, reading its configuration back, and running it for one vector or for all of them.
// quarndb_class.cpp places these entries in the class's method table.
#pragma once

#include <Python.h>

namespace quarndb::py::detection_methods {

extern const PyMethodDef kIsAutoRelationshipsEnabled;
extern const PyMethodDef kGetAutoRelationshipConfig;
extern const PyMethodDef kDetectRelationshipsForVector;
extern const PyMethodDef kBatchDetectRelationships;
extern const PyMethodDef kEnableAutoRelationships;
extern const PyMethodDef kDisableAutoRelationships;

}  // namespace quarndb::py::detection_methods
