#include "detection_conversion.hpp"

#include <optional>
#include <utility>

#include "errors.hpp"
#include "extract.hpp"
#include "json_conversion.hpp"
#include "py_values.hpp"

namespace quarndb::py {
namespace {

// DictWriter inserts entries into a new dict in the order they are set.
class DictWriter {
 public:
  DictWriter() : dict_(check_new(PyDict_New())) {}

  void set(const char* key, PyRef value) {
    if (PyDict_SetItemString(dict_.get(), key, value.get()) < 0) throw_python_error();
  }
  PyRef finish() { return std::move(dict_); }

 private:
  PyRef dict_;
};

// lookup reads one key straight from the dict's entries: a dict subclass's own __getitem__ or
// __missing__ is not consulted. The value is held, because converting it may run Python code
// that drops the entry from the dict.
PyRef lookup(PyObject* dict, const char* key) {
  PyRef key_object = check_new(PyUnicode_FromString(key));
  PyObject* value = PyDict_GetItemWithError(dict, key_object.get());
  if (value == nullptr && PyErr_Occurred()) throw PythonErrorSet();
  return PyRef::borrow(value);
}

}  // namespace

AutoRelationshipConfig py_dict_to_auto_config(PyObject* dict) {
  AutoRelationshipConfig config;
  if (PyRef value = lookup(dict, "enabled")) config.enabled = extract_flag(value.get());
  if (PyRef value = lookup(dict, "similarity_threshold")) {
    config.similarity_threshold = extract_float32(value.get());
  }
  if (PyRef value = lookup(dict, "max_relationships_per_vector")) {
    config.max_relationships_per_vector = extract_count(value.get());
  }
  if (PyRef value = lookup(dict, "max_analysis_candidates")) {
    config.max_analysis_candidates = extract_count(value.get());
  }
  if (PyRef value = lookup(dict, "min_confidence")) {
    config.min_confidence = extract_float32(value.get());
  }
  if (PyRef value = lookup(dict, "background_processing")) {
    config.background_processing = extract_flag(value.get());
  }
  if (PyRef value = lookup(dict, "algorithms")) {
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
  DictWriter dict;
  dict.set("enabled", new_bool(config.enabled));
  dict.set("similarity_threshold", new_float(config.similarity_threshold));
  dict.set("max_relationships_per_vector", new_int(config.max_relationships_per_vector));
  dict.set("max_analysis_candidates", new_int(config.max_analysis_candidates));
  dict.set("min_confidence", new_float(config.min_confidence));
  dict.set("background_processing", new_bool(config.background_processing));
  dict.set("algorithms", algorithm_names_to_py_list(config.algorithms));
  return dict.finish();
}

PyRef candidate_to_py_dict(const RelationshipCandidate& candidate) {
  DictWriter dict;
  dict.set("source_id", new_str(candidate.source_id));
  dict.set("target_id", new_str(candidate.target_id));
  dict.set("relationship_type", new_str(to_string(candidate.relationship_type)));
  dict.set("strength", new_float(candidate.strength));
  dict.set("confidence", new_float(candidate.confidence));
  dict.set("algorithm", new_str(to_string(candidate.algorithm)));
  dict.set("score", new_float(candidate.score));
  dict.set("metadata", metadata_to_py_dict(candidate.metadata));
  return dict.finish();
}

PyRef candidates_to_py_list(const std::vector<RelationshipCandidate>& candidates) {
  return new_list(candidates, candidate_to_py_dict);
}

}  // namespace quarndb::py
