#include "core/records.hpp"

#include <array>

#include "core/clamp_unit.hpp"
#include "core/enum_names.hpp"
#include "core/random.hpp"

namespace quarndb {

Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

namespace {

constexpr EnumName<RelationshipType> kRelationshipTypeNames[] = {
    {RelationshipType::Semantic, "semantic", "Semantic"},
    {RelationshipType::Hierarchical, "hierarchical", "Hierarchical"},
    {RelationshipType::Temporal, "temporal", "Temporal"},
    {RelationshipType::Causal, "causal", "Causal"},
    {RelationshipType::Associative, "associative", "Associative"},
};
static_assert(well_formed_enum_names(kRelationshipTypeNames));
static_assert(std::size(kRelationshipTypeNames) == std::size(kAllRelationshipTypes));

}  // namespace

std::string_view to_string(RelationshipType type) {
  return enum_name_row(kRelationshipTypeNames, type).lower_name;
}

std::string_view variant_name(RelationshipType type) {
  return enum_name_row(kRelationshipTypeNames, type).variant_name;
}

std::optional<RelationshipType> relationship_type_from_name(std::string_view name) {
  return enum_from_folded_name(kRelationshipTypeNames, name);
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  fill_random_batched(bytes.data(), bytes.size());
  // Byte 0 is the most significant: the version nibble is the high half of byte 6 and the variant
  // bits are the top two bits of byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

QuarnRelationship QuarnRelationship::create(std::string source_id, std::string target_id,
                                            RelationshipType type, float strength,
                                            std::optional<Metadata> metadata) {
  QuarnRelationship r;
  r.id = new_uuid_v4();
  r.source_id = std::move(source_id);
  r.target_id = std::move(target_id);
  r.relationship_type = type;
  r.strength = clamp_unit(strength);
  r.metadata = metadata ? std::move(*metadata) : Metadata{};
  r.created_at = now();
  r.updated_at = r.created_at;
  return r;
}

void release_tree(JsonValue& value) noexcept {
  if (value.is_array()) {
    JsonValue::array_t& array = value.get_ref<JsonValue::array_t&>();
    for (JsonValue& item : array) release_tree(item);
    array.clear();
  } else if (value.is_object()) {
    JsonValue::object_t& object = value.get_ref<JsonValue::object_t&>();
    release_tree(object);
    object.clear();
  }
}

void release_tree(Metadata& metadata) noexcept {
  for (auto& entry : metadata) release_tree(entry.second);
}

}  // namespace quarndb
