// The relationship methods of the Python class QuarnDB: adding, listing, testing and removing
// relationships, and walking them to the connected vectors. quarndb_class.cpp places these entries
// in the class's method table.
#pragma once

#include <Python.h>

namespace quarndb::py::relationship_methods {

extern const PyMethodDef kAddRelationship;
extern const PyMethodDef kGetRelationships;
extern const PyMethodDef kListRelationships;
extern const PyMethodDef kHasRelationship;
extern const PyMethodDef kRemoveRelationship;
extern const PyMethodDef kGetConnectedVectors;

}  // namespace quarndb::py::relationship_methods
