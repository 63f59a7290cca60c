#include "core/records.hpp"

#include "core/enum_names.hpp"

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
