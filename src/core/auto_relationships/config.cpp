#include "core/auto_relationships/config.hpp"

#include <algorithm>

#include "core/enum_names.hpp"

namespace quarndb {

namespace {

constexpr EnumName<AlgorithmType> kAlgorithmTypeNames[] = {
    {AlgorithmType::Similarity, "similarity", "Similarity"},
    {AlgorithmType::Metadata, "metadata", "Metadata"},
    {AlgorithmType::Temporal, "temporal", "Temporal"},
    {AlgorithmType::Hierarchical, "hierarchical", "Hierarchical"},
    {AlgorithmType::Semantic, "semantic", "Semantic"},
};
static_assert(well_formed_enum_names(kAlgorithmTypeNames));
static_assert(std::size(kAlgorithmTypeNames) == std::size(kAllAlgorithmTypes));

}  // namespace

std::string_view to_string(AlgorithmType kind) {
  return enum_name_row(kAlgorithmTypeNames, kind).lower_name;
}

std::string_view variant_name(AlgorithmType kind) {
  return enum_name_row(kAlgorithmTypeNames, kind).variant_name;
}

std::optional<AlgorithmType> algorithm_type_from_name(std::string_view name) {
  return enum_from_folded_name(kAlgorithmTypeNames, name);
}

bool AutoRelationshipConfig::lists(AlgorithmType kind) const {
  return std::find(algorithms.begin(), algorithms.end(), kind) != algorithms.end();
}

}  // namespace quarndb
