#include "detection_conversion.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "errors.hpp"
#include "extract.hpp"
#include "json_conversion.hpp"
#include "py_values.hpp"

namespace quarndb::py {
namespace {

// shared_name is the one interned str of an enum value's lower-case name, made on its first use and
// kept for the process: a result list of thousands of candidates holds two of these a dict, and a
// str is immutable, so sharing one costs nobody anything. Guarded by the GIL.
template <class Enum, size_t N>
PyObject* shared_name(const Enum (&all)[N], Enum value) {
  static std::array<PyObject*, N> names{};
  size_t at = 0;
  while (at < N && all[at] != value) ++at;
  PyObject*& name = names[at];
  if (name == nullptr) {
    PyObject* made = new_str(to_string(value)).release();
    PyUnicode_InternInPlace(&made);
    name = made;
  }
  return name;
}

// CollectorPaused keeps Python's cyclic collector from running while a result list is built: each
// new dict would count toward its next pass, and over thousands of them the passes walk the young
// dicts again and again, and sooner or later the whole heap, though none of them can be in a cycle
// yet. Whatever was enabled is enabled again; the dicts are then counted as one lot.
class CollectorPaused {
 public:
  CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPaused() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPaused(const CollectorPaused&) = delete;
  CollectorPaused& operator=(const CollectorPaused&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace

AutoRelationshipConfig py_dict_to_auto_config(PyObject* dict) {
  AutoRelationshipConfig config;
  if (PyRef value = dict_entry(dict, "enabled")) config.enabled = extract_flag(value.get());
  if (PyRef value = dict_entry(dict, "similarity_threshold")) {
    config.similarity_threshold = extract_float32(value.get());
  }
  if (PyRef value = dict_entry(dict, "max_relationships_per_vector")) {
    config.max_relationships_per_vector = extract_count(value.get());
  }
  if (PyRef value = dict_entry(dict, "max_analysis_candidates")) {
    config.max_analysis_candidates = extract_count(value.get());
  }
  if (PyRef value = dict_entry(dict, "min_confidence")) {
    config.min_confidence = extract_float32(value.get());
  }
  if (PyRef value = dict_entry(dict, "background_processing")) {
    config.background_processing = extract_flag(value.get());
  }
  if (PyRef value = dict_entry(dict, "algorithms")) {
    apply_algorithm_names(extract_text_list(value.get()), config);
  }
  return config;
}

void apply_algorithm_names(const std::vector<std::string>& names, AutoRelationshipConfig& config) {
  std::vector<AlgorithmType> kinds;
  kinds.reserve(names.size());
  for (const std::string& name : names) {
    if (const std::optional<AlgorithmType> kind = algorithm_type_from_name(name)) {
      kinds.push_back(*kind);
    }
  }
  if (!kinds.empty()) config.algorithms = std::move(kinds);
}

PyRef algorithm_names_to_py_list(std::span<const AlgorithmType> kinds) {
  return new_list(kinds, [](AlgorithmType kind) { return new_str(to_string(kind)); });
}

PyRef auto_config_to_py_dict(const AutoRelationshipConfig& config) {
  return new_dict({
      {"enabled", new_bool(config.enabled)},
      {"similarity_threshold", new_float(config.similarity_threshold)},
      {"max_relationships_per_vector", new_int(config.max_relationships_per_vector)},
      {"max_analysis_candidates", new_int(config.max_analysis_candidates)},
      {"min_confidence", new_float(config.min_confidence)},
      {"background_processing", new_bool(config.background_processing)},
      {"algorithms", algorithm_names_to_py_list(config.algorithms)},
  });
}

PyRef candidate_to_py_dict(const RelationshipCandidate& candidate) {
  return new_dict({
      {"source_id", new_str(candidate.source_id)},
      {"target_id", new_str(candidate.target_id)},
      {"relationship_type",
       PyRef::borrow(shared_name(kAllRelationshipTypes, candidate.relationship_type))},
      {"strength", new_float(candidate.strength)},
      {"confidence", new_float(candidate.confidence)},
      {"algorithm", PyRef::borrow(shared_name(kAllAlgorithmTypes, candidate.algorithm))},
      {"score", new_float(candidate.score)},
      {"metadata", metadata_to_py_dict(candidate.metadata)},
  });
}

PyRef candidates_to_py_list(const std::vector<RelationshipCandidate>& candidates) {
  const CollectorPaused paused;
  return new_list(candidates, candidate_to_py_dict);
}

}  // namespace quarndb::py
