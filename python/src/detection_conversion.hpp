// Conversions of detection values between Python and the core: the detection configuration
// dictionary in both directions, the dictionary of a relationship candidate, and the list of
// algorithm names.
//
//   AutoRelationshipConfig config = py_dict_to_auto_config(dict);  // {"enabled": True, ...}
//   PyRef dict = candidate_to_py_dict(created.front());
#pragma once

#include <Python.h>

#include <span>
#include <string>
#include <vector>

#include "core/auto_relationships/candidate.hpp"
#include "core/auto_relationships/config.hpp"
#include "py_ref.hpp"

namespace quarndb::py {

// py_dict_to_auto_config reads a configuration dict (or dict-subclass instance) over the defaults.
// The seven keys are looked up straight in the dict's entries, in the order "enabled",
// "similarity_threshold", "max_relationships_per_vector", "max_analysis_candidates",
// "min_confidence", "background_processing", "algorithms"; a missing key keeps its default, and
// the first value that fails its conversion raises that conversion's own error (no argument
// prefix) before any later key is looked at. Other keys are ignored; no value is range-checked.
AutoRelationshipConfig py_dict_to_auto_config(PyObject* dict);

// apply_algorithm_names replaces `config.algorithms` by the kinds that `names` give, in order and
// with repetitions. Names that give no kind are dropped; when none is left the list stays as it
// was, so a configuration never ends up listing no algorithm through a typo.
void apply_algorithm_names(const std::vector<std::string>& names, AutoRelationshipConfig& config);

// auto_config_to_py_dict builds the configuration dict with the seven keys in the order above;
// floats are the stored 32-bit values widened exactly, so reading the dict back reproduces them.
PyRef auto_config_to_py_dict(const AutoRelationshipConfig& config);

// candidate_to_py_dict builds {"source_id", "target_id", "relationship_type", "strength",
// "confidence", "algorithm", "score", "metadata"}, in this key order; the type and the algorithm
// are their lower-case names.
PyRef candidate_to_py_dict(const RelationshipCandidate& candidate);

// candidates_to_py_list builds a new list of candidate dicts in the given order, with Python's
// cyclic collector paused meanwhile (and enabled again after, when it was); the type and algorithm
// strs are shared by every dict.
PyRef candidates_to_py_list(const std::vector<RelationshipCandidate>& candidates);

// algorithm_names_to_py_list builds a new list of the lower-case names of `kinds`, in order.
PyRef algorithm_names_to_py_list(std::span<const AlgorithmType> kinds);

}  // namespace quarndb::py
