// The Python class RelationshipType: a namespace of the relationship-type names, five str class
// constants (SEMANTIC ... ASSOCIATIVE) and the static method all(). It has no constructor, so no
// instance ever exists.
#pragma once

#include <Python.h>

#include "class_support.hpp"
#include "core/records.hpp"

namespace quarndb::py {

using PyRelationshipType = PyBox<RelationshipType>;

// relationship_type_class is the class RelationshipType, created on first use.
PyTypeObject* relationship_type_class();

}  // namespace quarndb::py
