// The vector methods of the Python class QuarnDB: counts, dimension, and adding, reading, listing,
// removing and updating vectors. quarndb_class.cpp places these entries in the class's method
// table.
#pragma once

#include <Python.h>

namespace quarndb::py::vector_methods {

extern const PyMethodDef kDimension;
extern const PyMethodDef kVectorCount;
extern const PyMethodDef kRelationshipCount;
extern const PyMethodDef kIsEmpty;
extern const PyMethodDef kAddVector;
extern const PyMethodDef kGetVector;
extern const PyMethodDef kVectorExists;
extern const PyMethodDef kHasVector;
extern const PyMethodDef kListVectors;
extern const PyMethodDef kRemoveVector;
extern const PyMethodDef kUpdateVectorMetadata;
extern const PyMethodDef kAddVectorWithAutoRelationships;

}  // namespace quarndb::py::vector_methods
