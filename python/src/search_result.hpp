// The Python class SearchResult: one search hit as a read-only object. Only QuarnDB.search
// creates them; Python code cannot.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "class_support.hpp"

namespace quarndb::py {

// SearchResultFields are the five values of one hit, all present, fixed from creation.
struct SearchResultFields {
  std::string vector_id;
  float similarity_score = 0.0f;
  float combined_score = 0.0f;
  std::string source;
  uint64_t hop_count = 0;
};

using PySearchResult = PyBox<SearchResultFields>;

// search_result_type is the class SearchResult, created on first use.
PyTypeObject* search_result_type();

}  // namespace quarndb::py
