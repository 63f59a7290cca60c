// The text signatures text_signature.hpp generates, checked at compile time: one case for each
// shape of callable (a method without parameters, required parameters and defaults of None, a
// method default, a constructor, a module function). tests/python/test_module.py reads back the
// texts of every registered callable at run time; a generated text that differs by one byte here
// stops the build.
#include <string_view>

#include "binder.hpp"
#include "text_signature.hpp"

namespace quarndb::py {
namespace {

template <const Signature& kSignature, SummaryText kSummary>
constexpr bool generates(std::string_view doc) {
  return std::string_view(signature_doc<kSignature, kSummary>) == doc;
}

// A method without parameters: "$self" alone.
constexpr Signature kDimension{"QuarnDB.dimension()", {}};
static_assert(generates<kDimension, "Get current dimension">(
    "dimension($self)\n--\n\nGet current dimension"));

// Required parameters and defaults of None.
constexpr Param kAddVectorParams[] = {
    {"vector_id", ArgKind::Text, Omitted::Required},
    {"embedding", ArgKind::Float32Array, Omitted::Required},
    {"metadata", ArgKind::Dict, Omitted::None},
};
constexpr Signature kAddVector{"QuarnDB.add_vector()", kAddVectorParams};
static_assert(generates<kAddVector, "Add a vector to the database">(
    "add_vector($self, vector_id, embedding, metadata=None)\n--\n\n"
    "Add a vector to the database"));

// A method default: the text the table gives.
constexpr Param kConnectedParams[] = {
    {"vector_id", ArgKind::Text, Omitted::Required},
    {"max_hops", ArgKind::Count, Omitted::MethodDefault, "2"},
    {"relationship_types", ArgKind::TextList, Omitted::None},
};
constexpr Signature kConnected{"QuarnDB.get_connected_vectors()", kConnectedParams};
static_assert(generates<kConnected, "Get connected vectors">(
    "get_connected_vectors($self, vector_id, max_hops=2, relationship_types=None)\n--\n\n"
    "Get connected vectors"));

// A constructor: the class's name, no "$self".
constexpr Param kSearchParamsConstructorParams[] = {
    {"top_k", ArgKind::Count, Omitted::None},
    {"include_relationships", ArgKind::Flag, Omitted::None},
};
constexpr Signature kSearchParamsConstructor{"SearchParams.__new__()",
                                             kSearchParamsConstructorParams};
static_assert(generates<kSearchParamsConstructor, "Python wrapper for search parameters">(
    "SearchParams(top_k=None, include_relationships=None)\n--\n\n"
    "Python wrapper for search parameters"));

// A module function: no "$self".
constexpr Param kCreateDatabaseParams[] = {{"dimension", ArgKind::Count, Omitted::Required}};
constexpr Signature kCreateDatabase{"create_database()", kCreateDatabaseParams};
static_assert(generates<kCreateDatabase, "Create a QuarnDB instance with specific dimension">(
    "create_database(dimension)\n--\n\nCreate a QuarnDB instance with specific dimension"));

// Names as registered.
static_assert(std::string_view(python_name_of<kConnected>) == "get_connected_vectors");
static_assert(std::string_view(python_name_of<kSearchParamsConstructor>) == "SearchParams");
static_assert(std::string_view(python_name_of<kCreateDatabase>) == "create_database");

}  // namespace
}  // namespace quarndb::py
