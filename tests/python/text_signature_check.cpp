// The text signatures text_signature.hpp generates, checked at compile time against the docs the
// module's callables register (tests/python/test_module.py reads the same texts back at run time).
// Each case is a callable's parameter table as its method file has it, with the default texts of
// its method defaults; a generated text that differs by one byte stops the build.
#include <string_view>

#include "binder.hpp"
#include "text_signature.hpp"

namespace quarndb::py {
namespace {

template <const Signature& kSignature, SummaryText kSummary>
constexpr bool generates(std::string_view doc) {
  return std::string_view(signature_doc<kSignature, kSummary>) == doc;
}

// Methods without parameters: "$self" alone.
constexpr Signature kDimension{"QuarnDB.dimension()", {}};
static_assert(generates<kDimension, "Get current dimension">(
    "dimension($self)\n--\n\nGet current dimension"));
constexpr Signature kBatchDetect{"QuarnDB.batch_detect_relationships()", {}};
static_assert(generates<kBatchDetect, "Run batch auto-relationship detection on all vectors">(
    "batch_detect_relationships($self)\n--\n\n"
    "Run batch auto-relationship detection on all vectors"));

// Required parameters and defaults of None.
constexpr Param kAddVectorParams[] = {
    {"vector_id", ArgKind::Text, Omitted::Required},
    {"embedding", ArgKind::Float32Array, Omitted::Required},
    {"metadata", ArgKind::Dict, Omitted::None},
    {"auto_relationships", ArgKind::Flag, Omitted::None},
};
constexpr Signature kAddVector{"QuarnDB.add_vector()", std::span(kAddVectorParams, 3)};
static_assert(generates<kAddVector, "Add a vector to the database">(
    "add_vector($self, vector_id, embedding, metadata=None)\n--\n\n"
    "Add a vector to the database"));
constexpr Signature kAddVectorWithAuto{"QuarnDB.add_vector_with_auto_relationships()",
                                       kAddVectorParams};
static_assert(generates<kAddVectorWithAuto, "Add a vector with auto-relationship control">(
    "add_vector_with_auto_relationships($self, vector_id, embedding, metadata=None, "
    "auto_relationships=None)\n--\n\nAdd a vector with auto-relationship control"));

constexpr Param kVectorIdParams[] = {{"vector_id", ArgKind::Text, Omitted::Required}};
constexpr Signature kHasVector{"QuarnDB.has_vector()", kVectorIdParams};
static_assert(generates<kHasVector, "Check if vector exists (alias for compatibility)">(
    "has_vector($self, vector_id)\n--\n\nCheck if vector exists (alias for compatibility)"));

constexpr Param kUpdateMetadataParams[] = {
    {"vector_id", ArgKind::Text, Omitted::Required},
    {"metadata", ArgKind::Dict, Omitted::Required},
};
constexpr Signature kUpdateMetadata{"QuarnDB.update_vector_metadata()", kUpdateMetadataParams};
static_assert(generates<kUpdateMetadata, "Update vector metadata">(
    "update_vector_metadata($self, vector_id, metadata)\n--\n\nUpdate vector metadata"));

constexpr Param kSearchParams[] = {
    {"query", ArgKind::Float32Array, Omitted::Required},
    {"params", ArgKind::SearchParams, Omitted::None},
};
constexpr Signature kSearch{"QuarnDB.search()", kSearchParams};
static_assert(generates<kSearch, "Search for similar vectors">(
    "search($self, query, params=None)\n--\n\nSearch for similar vectors"));

constexpr Param kGetRelationshipsParams[] = {
    {"vector_id", ArgKind::Text, Omitted::Required},
    {"relationship_type", ArgKind::Text, Omitted::None},
};
constexpr Signature kListRelationships{"QuarnDB.list_relationships()", kGetRelationshipsParams};
static_assert(
    generates<kListRelationships, "List relationships for a vector (alias for compatibility)">(
        "list_relationships($self, vector_id, relationship_type=None)\n--\n\n"
        "List relationships for a vector (alias for compatibility)"));

constexpr Param kPairParams[] = {
    {"from_id", ArgKind::Text, Omitted::Required},
    {"to_id", ArgKind::Text, Omitted::Required},
};
constexpr Signature kHasRelationship{"QuarnDB.has_relationship()", kPairParams};
static_assert(generates<kHasRelationship, "Check if relationship exists">(
    "has_relationship($self, from_id, to_id)\n--\n\nCheck if relationship exists"));

// Method defaults: the text the table gives.
constexpr Param kAddRelationshipParams[] = {
    {"source_id", ArgKind::Text, Omitted::Required},
    {"target_id", ArgKind::Text, Omitted::Required},
    {"relationship_type", ArgKind::Text, Omitted::Required},
    {"strength", ArgKind::Float, Omitted::MethodDefault, "0.8"},
    {"metadata", ArgKind::Dict, Omitted::None},
};
constexpr Signature kAddRelationship{"QuarnDB.add_relationship()", kAddRelationshipParams};
static_assert(generates<kAddRelationship, "Add a relationship between vectors">(
    "add_relationship($self, source_id, target_id, relationship_type, strength=0.8, "
    "metadata=None)\n--\n\nAdd a relationship between vectors"));

constexpr Param kConnectedParams[] = {
    {"vector_id", ArgKind::Text, Omitted::Required},
    {"max_hops", ArgKind::Count, Omitted::MethodDefault, "2"},
    {"relationship_types", ArgKind::TextList, Omitted::None},
};
constexpr Signature kConnected{"QuarnDB.get_connected_vectors()", kConnectedParams};
static_assert(generates<kConnected, "Get connected vectors">(
    "get_connected_vectors($self, vector_id, max_hops=2, relationship_types=None)\n--\n\n"
    "Get connected vectors"));

// Constructors: the class's name, no "$self".
constexpr Param kSearchParamsConstructorParams[] = {
    {"top_k", ArgKind::Count, Omitted::None},
    {"include_relationships", ArgKind::Flag, Omitted::None},
    {"max_hops", ArgKind::Count, Omitted::None},
    {"similarity_threshold", ArgKind::Float, Omitted::None},
    {"relationship_weight", ArgKind::Float, Omitted::None},
    {"relationship_types", ArgKind::TextList, Omitted::None},
};
constexpr Signature kSearchParamsConstructor{"SearchParams.__new__()",
                                             kSearchParamsConstructorParams};
static_assert(generates<kSearchParamsConstructor, "Python wrapper for search parameters">(
    "SearchParams(top_k=None, include_relationships=None, max_hops=None, "
    "similarity_threshold=None, relationship_weight=None, relationship_types=None)\n--\n\n"
    "Python wrapper for search parameters"));

// Names as registered.
static_assert(std::string_view(python_name_of<kConnected>) == "get_connected_vectors");
static_assert(std::string_view(python_name_of<kSearchParamsConstructor>) == "SearchParams");

}  // namespace
}  // namespace quarndb::py
