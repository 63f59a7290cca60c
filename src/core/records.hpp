// The records a caller reads out of the stores: QuarnVector and QuarnRelationship, whole copies
// (the stores keep their own compact forms, VectorRow and StoredRelationship), with
// RelationshipType and the metadata and timestamp types they carry.
//
//   QuarnRelationship r = stored.to_record("a", "b");  // a StoredRelationship written out
//   to_string(r.relationship_type) == "causal"
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarndb {

// JsonValue is a metadata value; its objects keep their keys sorted byte-wise and its integers keep
// signed and unsigned 64-bit values apart.
using JsonValue = nlohmann::json;
// Metadata is the map a vector or relationship carries; its key order carries no meaning.
using Metadata = JsonValue::object_t;
// Timestamp is a UTC instant with nanosecond resolution.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// release_tree empties every array and object inside `metadata`, innermost first, so that
// destroying it afterwards allocates nothing: the JSON library's destructor of a non-empty array or
// object first moves its items onto a stack on the heap, and a destructor whose allocation fails
// ends the process. Whoever may destroy a metadata map while memory runs out releases it first.
void release_tree(Metadata& metadata) noexcept;
void release_tree(JsonValue& value) noexcept;

// TreeRelease releases a metadata map (release_tree) when it goes out of scope: for a function
// that owns one while something may throw std::bad_alloc. Null holds nothing.
class TreeRelease {
 public:
  explicit TreeRelease(Metadata* metadata) : metadata_(metadata) {}
  ~TreeRelease() {
    if (metadata_ != nullptr) release_tree(*metadata_);
  }
  TreeRelease(const TreeRelease&) = delete;
  TreeRelease& operator=(const TreeRelease&) = delete;

 private:
  Metadata* metadata_;
};

// now reads the system clock once.
Timestamp now();

// RelationshipType is the kind of a relationship, stored in one byte.
enum class RelationshipType : uint8_t {
  Semantic = 0,
  Hierarchical = 1,
  Temporal = 2,
  Causal = 3,
  Associative = 4,
};

inline constexpr RelationshipType kAllRelationshipTypes[] = {
    RelationshipType::Semantic, RelationshipType::Hierarchical, RelationshipType::Temporal,
    RelationshipType::Causal, RelationshipType::Associative};

// to_string gives the lower-case text form ("semantic"), used in logs and at the Python boundary.
std::string_view to_string(RelationshipType type);
// variant_name gives the capitalised name ("Semantic") that the export document writes.
std::string_view variant_name(RelationshipType type);
// relationship_type_from_name reads a type from its name after lower-casing it; nothing is trimmed.
std::optional<RelationshipType> relationship_type_from_name(std::string_view name);

// QuarnVector is a copy of one stored vector.
struct QuarnVector {
  std::string id;
  std::vector<float> embedding;
  Metadata metadata;
  Timestamp created_at;
  Timestamp updated_at;
};

// QuarnRelationship is a copy of one directed relationship.
struct QuarnRelationship {
  std::string id;
  std::string source_id;
  std::string target_id;
  RelationshipType relationship_type = RelationshipType::Semantic;
  float strength = 0.0f;
  Metadata metadata;
  Timestamp created_at;
  Timestamp updated_at;
};

}  // namespace quarndb

template <>
struct fmt::formatter<quarndb::RelationshipType> : fmt::formatter<std::string_view> {
  auto format(quarndb::RelationshipType type, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quarndb::to_string(type), ctx);
  }
};
