#include "detection_functions.hpp"

#include <string>
#include <vector>

#include "binder.hpp"
#include "core/auto_relationships/config.hpp"
#include "detection_conversion.hpp"
#include "entry.hpp"

namespace quarndb::py::detection_functions {
namespace {

constexpr Param kCreateConfigParams[] = {
    {"enabled", ArgKind::Flag, Omitted::None},
    {"similarity_threshold", ArgKind::Float, Omitted::None},
    {"max_relationships_per_vector", ArgKind::Count, Omitted::None},
    {"algorithms", ArgKind::TextList, Omitted::None},
    {"min_confidence", ArgKind::Float, Omitted::None},
};
constexpr Signature kCreateConfigSignature{"create_auto_relationship_config()",
                                           kCreateConfigParams};

// The settings without a parameter (max_analysis_candidates, background_processing) keep their
// defaults.
PyRef create_auto_relationship_config(const BoundArgs& args) {
  AutoRelationshipConfig config;
  if (const bool* enabled = args.get_if<bool>(0)) config.enabled = *enabled;
  if (const float* threshold = args.get_if<float>(1)) config.similarity_threshold = *threshold;
  if (const uint64_t* limit = args.get_if<uint64_t>(2))
    config.max_relationships_per_vector = *limit;
  if (const auto* names = args.get_if<std::vector<std::string>>(3)) {
    apply_algorithm_names(*names, config);
  }
  if (const float* confidence = args.get_if<float>(4)) config.min_confidence = *confidence;
  return auto_config_to_py_dict(config);
}

constexpr Signature kAlgorithmTypesSignature{"get_algorithm_types()", {}};
PyRef get_algorithm_types() { return algorithm_names_to_py_list(kAllAlgorithmTypes); }

}  // namespace

const PyMethodDef kCreateAutoRelationshipConfig =
    function_def<kCreateConfigSignature, create_auto_relationship_config,
                 "Create an auto-relationship configuration">();
const PyMethodDef kGetAlgorithmTypes =
    function_def<kAlgorithmTypesSignature, get_algorithm_types,
                 "Get available algorithm types for auto-relationship detection">();

}  // namespace quarndb::py::detection_functions
