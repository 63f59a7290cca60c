#include "quarndb_vector_methods.hpp"

#include <optional>
#include <string>
#include <vector>

#include "entry.hpp"
#include "extract.hpp"
#include "json_conversion.hpp"
#include "py_values.hpp"
#include "quarndb_class.hpp"
#include "record_conversion.hpp"

namespace quarndb::py::vector_methods {
namespace {

constexpr char kAddVectorPrefix[] = "Failed to add vector: ";

constexpr Signature kDimensionSignature{"QuarnDB.dimension()", {}};
PyRef dimension(const QuarnDB& db) {
  const std::optional<uint64_t> dimension = db.vector_storage().dimension();
  return dimension ? new_int(*dimension) : none();
}

constexpr Signature kVectorCountSignature{"QuarnDB.vector_count()", {}};
PyRef vector_count(const QuarnDB& db) { return new_int(db.vector_storage().vector_count()); }

constexpr Signature kRelationshipCountSignature{"QuarnDB.relationship_count()", {}};
PyRef relationship_count(const QuarnDB& db) {
  return new_int(db.relationship_storage().relationship_count());
}

constexpr Signature kIsEmptySignature{"QuarnDB.is_empty()", {}};
PyRef is_empty(const QuarnDB& db) { return new_bool(db.is_empty()); }

// add_with_detection is add_vector with the detection flag given. The array's layout is checked
// only after every argument's type, and the metadata's content only after that. Converting
// metadata may run Python code, so the floats are read in place only when there is none.
PyRef add_with_detection(const QuarnDB& db, const BoundArgs& args, bool detect) {
  const std::string& id = args.get<std::string>(0);
  const DictArg* dict = args.get_if<DictArg>(2);
  const ArrayFloats embedding(args.get<ArrayArg>(1).array.get(), dict == nullptr);
  std::shared_ptr<const MetadataRecord> metadata;
  if (dict != nullptr) metadata = py_dict_to_metadata_record(dict->dict.get());
  if (Status added = db.add_vector_record(id, embedding.span(), std::move(metadata), detect);
      !added) {
    raise_core_error(kAddVectorPrefix, added.error());
  }
  return none();
}

constexpr Param kAddVectorParams[] = {
    {"vector_id", ArgKind::Text, Omitted::Required},
    {"embedding", ArgKind::Float32Array, Omitted::Required},
    {"metadata", ArgKind::Dict, Omitted::None},
};
constexpr Signature kAddVectorSignature{"QuarnDB.add_vector()", kAddVectorParams};

PyRef add_vector(const QuarnDB& db, const BoundArgs& args) {
  return add_with_detection(db, args, true);
}

constexpr Param kAddVectorWithAutoParams[] = {
    {"vector_id", ArgKind::Text, Omitted::Required},
    {"embedding", ArgKind::Float32Array, Omitted::Required},
    {"metadata", ArgKind::Dict, Omitted::None},
    {"auto_relationships", ArgKind::Flag, Omitted::None},
};
constexpr Signature kAddVectorWithAutoSignature{"QuarnDB.add_vector_with_auto_relationships()",
                                                kAddVectorWithAutoParams};

PyRef add_vector_with_auto_relationships(const QuarnDB& db, const BoundArgs& args) {
  const bool* detect = args.get_if<bool>(3);
  return add_with_detection(db, args, detect == nullptr || *detect);
}

constexpr Param kVectorIdParams[] = {{"vector_id", ArgKind::Text, Omitted::Required}};
constexpr Signature kGetVectorSignature{"QuarnDB.get_vector()", kVectorIdParams};
constexpr Signature kVectorExistsSignature{"QuarnDB.vector_exists()", kVectorIdParams};
constexpr Signature kHasVectorSignature{"QuarnDB.has_vector()", kVectorIdParams};
constexpr Signature kRemoveVectorSignature{"QuarnDB.remove_vector()", kVectorIdParams};

PyRef get_vector(const QuarnDB& db, const BoundArgs& args) {
  PyRef vector = stored_vector_to_py_dict(db.vector_storage(), args.get<std::string>(0));
  return vector ? std::move(vector) : none();
}

PyRef vector_exists(const QuarnDB& db, const BoundArgs& args) {
  return new_bool(db.vector_storage().vector_exists(args.get<std::string>(0)));
}

constexpr Signature kListVectorsSignature{"QuarnDB.list_vectors()", {}};
// Each identifier becomes a str straight from the shard, under its read lock: making a str runs
// no Python code and cannot start a garbage collection (strs are not tracked by it), so nothing can
// call back into the store meanwhile. The list, which is tracked, is made after the walk.
PyRef list_vectors(const QuarnDB& db) {
  std::vector<PyRef> ids;
  ids.reserve(db.vector_storage().vector_count());
  // Block by block: the row visit fetches every row's metadata ahead, which a listing never reads.
  db.vector_storage().for_each_block([&](const BlockView& block) {
    for (const VectorRow& row : block.rows) ids.push_back(new_str(row.id));
  });
  return new_list(ids, [](PyRef& id) { return std::move(id); });
}

PyRef remove_vector(const QuarnDB& db, const BoundArgs& args) {
  db.remove_vector(args.get<std::string>(0));
  return none();
}

constexpr Param kUpdateMetadataParams[] = {
    {"vector_id", ArgKind::Text, Omitted::Required},
    {"metadata", ArgKind::Dict, Omitted::Required},
};
constexpr Signature kUpdateMetadataSignature{"QuarnDB.update_vector_metadata()",
                                             kUpdateMetadataParams};

// The dict is converted before the identifier is looked up, so a malformed dict raises its own
// error also for an unknown identifier.
PyRef update_vector_metadata(const QuarnDB& db, const BoundArgs& args) {
  std::shared_ptr<const MetadataRecord> metadata =
      py_dict_to_metadata_record(args.get<DictArg>(1).dict.get());
  if (Status updated =
          db.update_vector_metadata_record(args.get<std::string>(0), std::move(metadata));
      !updated) {
    raise_core_error("Failed to update metadata: ", updated.error());
  }
  return none();
}

}  // namespace

const PyMethodDef kDimension =
    quarndb_method_def<kDimensionSignature, dimension, "Get current dimension">();
const PyMethodDef kVectorCount =
    quarndb_method_def<kVectorCountSignature, vector_count, "Get vector count">();
const PyMethodDef kRelationshipCount =
    quarndb_method_def<kRelationshipCountSignature, relationship_count, "Get relationship count">();
const PyMethodDef kIsEmpty =
    quarndb_method_def<kIsEmptySignature, is_empty, "Check if database is empty">();
const PyMethodDef kAddVector =
    quarndb_method_def<kAddVectorSignature, add_vector, "Add a vector to the database">();
const PyMethodDef kGetVector =
    quarndb_method_def<kGetVectorSignature, get_vector, "Get a vector by ID">();
const PyMethodDef kVectorExists =
    quarndb_method_def<kVectorExistsSignature, vector_exists, "Check if vector exists">();
const PyMethodDef kHasVector =
    quarndb_method_def<kHasVectorSignature, vector_exists,
                       "Check if vector exists (alias for compatibility)">();
const PyMethodDef kListVectors =
    quarndb_method_def<kListVectorsSignature, list_vectors, "List all vector IDs">();
const PyMethodDef kRemoveVector =
    quarndb_method_def<kRemoveVectorSignature, remove_vector, "Remove a vector">();
const PyMethodDef kUpdateVectorMetadata =
    quarndb_method_def<kUpdateMetadataSignature, update_vector_metadata,
                       "Update vector metadata">();
const PyMethodDef kAddVectorWithAutoRelationships =
    quarndb_method_def<kAddVectorWithAutoSignature, add_vector_with_auto_relationships,
                       "Add a vector with auto-relationship control">();

}  // namespace quarndb::py::vector_methods
