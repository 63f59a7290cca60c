// Conversions of the core's records towards Python: timestamps as RFC 3339 text, the vector
// dictionary (its embedding a new NumPy array) that get_vector and the connected-vector walk
// return, and the relationship dictionary that get_relationships returns.
//
//   PyRef dict = stored_vector_to_py_dict(db.vector_storage(), id);
//   dict["created_at"] == "2025-01-31T09:05:07.250+00:00"
#pragma once

#include <Python.h>

#include <string_view>
#include <utility>

#include "core/records.hpp"
#include "core/rfc3339.hpp"
#include "core/stored_relationship.hpp"
#include "core/vector_storage.hpp"
#include "py_ref.hpp"

namespace quarndb::py {

// timestamps_to_py_strs formats a record's two times as RFC 3339 with the given designator; a
// record never changed since it was made has both the same, formatted once and shared by both keys.
std::pair<PyRef, PyRef> timestamps_to_py_strs(Timestamp created_at, Timestamp updated_at,
                                              UtcDesignator designator = UtcDesignator::PlusZero);

// stored_vector_to_py_dict reads the stored vector `id` into a new dict {"id", "embedding",
// "metadata", "created_at", "updated_at"}, in this key order; an empty PyRef when it is not stored.
// Nothing of the record is copied in the core: the embedding goes straight into the new array and
// the metadata, immutable once stored, is read through a shared reference after the shard's lock
// is released, so that no Python code (a collection's finalizer) can run under the lock.
PyRef stored_vector_to_py_dict(const VectorStorage& store, std::string_view id);

// relationship_to_py_dict builds the ten-key dict of a relationship copied out of the store: "id",
// "from_id", "source_id", "to_id", "target_id", "relationship_type", "strength", "metadata",
// "created_at", "updated_at", in this key order. The source and target appear twice, under
// "from_id"/"source_id" and "to_id"/"target_id", for callers of either name; the type is its
// lower-case name. The metadata dict is built straight from the packed bytes.
PyRef relationship_to_py_dict(const RelationshipCopy& relationship);

}  // namespace quarndb::py
