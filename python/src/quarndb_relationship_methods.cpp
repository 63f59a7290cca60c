#include "quarndb_relationship_methods.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "entry.hpp"
#include "json_conversion.hpp"
#include "py_values.hpp"
#include "quarndb_class.hpp"
#include "record_conversion.hpp"

namespace quarndb::py::relationship_methods {
namespace {

constexpr float kDefaultStrength = 0.8f;
constexpr uint64_t kDefaultMaxHops = 2;

// parse_type reads a type name case-insensitively; an unknown name raises RuntimeError naming it
// exactly as the caller gave it.
RelationshipType parse_type(const std::string& name) {
  const std::optional<RelationshipType> type = relationship_type_from_name(name);
  if (!type) raise_error(PyExc_RuntimeError, "Invalid relationship type: " + name);
  return *type;
}

constexpr Param kAddParams[] = {
    {"source_id", ArgKind::Text, Omitted::Required},
    {"target_id", ArgKind::Text, Omitted::Required},
    {"relationship_type", ArgKind::Text, Omitted::Required},
    {"strength", ArgKind::Float, Omitted::MethodDefault, "0.8"},
    {"metadata", ArgKind::Dict, Omitted::None},
};
constexpr Signature kAddSignature{"QuarnDB.add_relationship()", kAddParams};

// The type name is checked before the metadata's content, and both before the database is asked
// whether the vectors exist.
PyRef add_relationship(const QuarnDB& db, const BoundArgs& args) {
  const RelationshipType type = parse_type(args.get<std::string>(2));
  const float* strength = args.get_if<float>(3);
  std::shared_ptr<const MetadataRecord> metadata;
  if (const DictArg* dict = args.get_if<DictArg>(4)) {
    metadata = py_dict_to_metadata_record(dict->dict.get());
  }
  if (Status added = db.add_relationship_record(args.get<std::string>(0), args.get<std::string>(1),
                                                type, strength ? *strength : kDefaultStrength,
                                                std::move(metadata));
      !added) {
    raise_core_error("Failed to add relationship: ", added.error());
  }
  return none();
}

constexpr Param kGetParams[] = {
    {"vector_id", ArgKind::Text, Omitted::Required},
    {"relationship_type", ArgKind::Text, Omitted::None},
};
constexpr Signature kGetSignature{"QuarnDB.get_relationships()", kGetParams};
constexpr Signature kListSignature{"QuarnDB.list_relationships()", kGetParams};

PyRef get_relationships(const QuarnDB& db, const BoundArgs& args) {
  std::optional<RelationshipType> type;
  if (const std::string* name = args.get_if<std::string>(1)) type = parse_type(*name);
  // Copied out under the store's lock with their metadata still packed, converted after it.
  std::vector<RelationshipCopy> relationships;
  db.relationship_storage().for_each_outgoing(args.get<std::string>(0), [&](const RelationshipRef& r) {
    if (!type || r.stored.relationship_type == *type) relationships.push_back(r.copy());
  });
  return new_list(relationships, relationship_to_py_dict);
}

constexpr Param kPairParams[] = {
    {"from_id", ArgKind::Text, Omitted::Required},
    {"to_id", ArgKind::Text, Omitted::Required},
};
constexpr Signature kHasSignature{"QuarnDB.has_relationship()", kPairParams};
constexpr Signature kRemoveSignature{"QuarnDB.remove_relationship()", kPairParams};

PyRef has_relationship(const QuarnDB& db, const BoundArgs& args) {
  return new_bool(db.relationship_storage().has_relationship(args.get<std::string>(0),
                                                             args.get<std::string>(1)));
}

PyRef remove_relationship(const QuarnDB& db, const BoundArgs& args) {
  db.remove_relationship(args.get<std::string>(0), args.get<std::string>(1));
  return none();
}

constexpr Param kConnectedParams[] = {
    {"vector_id", ArgKind::Text, Omitted::Required},
    {"max_hops", ArgKind::Count, Omitted::MethodDefault, "2"},
    {"relationship_types", ArgKind::TextList, Omitted::None},
};
constexpr Signature kConnectedSignature{"QuarnDB.get_connected_vectors()", kConnectedParams};

// Unlike search, every name must be a type, and an empty list is a filter that lets nothing
// through rather than no filter.
PyRef get_connected_vectors(const QuarnDB& db, const BoundArgs& args) {
  const uint64_t* max_hops = args.get_if<uint64_t>(1);
  std::optional<std::vector<RelationshipType>> types;
  if (const auto* names = args.get_if<std::vector<std::string>>(2)) {
    types.emplace();
    types->reserve(names->size());
    for (const std::string& name : *names) types->push_back(parse_type(name));
  }
  // The walk gives identifiers; each reached vector still stored is read like get_vector reads it,
  // one at a time, and one removed meanwhile is left out.
  const std::vector<ConnectedVector> reached = db.relationship_storage().get_connected_vectors(
      args.get<std::string>(0), max_hops ? *max_hops : kDefaultMaxHops, std::move(types));
  PyRef list = check_new(PyList_New(0));
  for (const auto& [id, hops] : reached) {
    PyRef vector = stored_vector_to_py_dict(db.vector_storage(), id);
    if (!vector) continue;
    PyRef hop_count = new_int(hops);
    PyRef pair = check_new(PyTuple_Pack(2, vector.get(), hop_count.get()));
    if (PyList_Append(list.get(), pair.get()) < 0) throw_python_error();
  }
  return list;
}

}  // namespace

const PyMethodDef kAddRelationship =
    quarndb_method_def<kAddSignature, add_relationship, "Add a relationship between vectors">();
const PyMethodDef kGetRelationships =
    quarndb_method_def<kGetSignature, get_relationships, "Get relationships for a vector">();
const PyMethodDef kListRelationships =
    quarndb_method_def<kListSignature, get_relationships,
                       "List relationships for a vector (alias for compatibility)">();
const PyMethodDef kHasRelationship =
    quarndb_method_def<kHasSignature, has_relationship, "Check if relationship exists">();
const PyMethodDef kRemoveRelationship =
    quarndb_method_def<kRemoveSignature, remove_relationship, "Remove a relationship">();
const PyMethodDef kGetConnectedVectors =
    quarndb_method_def<kConnectedSignature, get_connected_vectors, "Get connected vectors">();

}  // namespace quarndb::py::relationship_methods
