// The Python class SearchParams: a mutable holder of optional search parameters that callers pass
// to QuarnDB.search.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "class_support.hpp"

namespace quarndb::py {

// SearchParamsFields are the six optional parameters, absent unless set; nothing is validated
// when they are stored.
struct SearchParamsFields {
  std::optional<uint64_t> top_k;
  std::optional<bool> include_relationships;
  std::optional<uint64_t> max_hops;
  std::optional<float> similarity_threshold;
  std::optional<float> relationship_weight;
  std::optional<std::vector<std::string>> relationship_types;
};

using PySearchParams = PyBox<SearchParamsFields>;

// search_params_type is the class SearchParams, created on first use.
PyTypeObject* search_params_type();

}  // namespace quarndb::py
