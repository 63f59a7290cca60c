// The Python class SearchResult: one search hit as a read-only object. Only QuarnDB.search
// creates them, through the class's allocation; Python code cannot.
//
//   PyRef result = new_search_result({"doc1", 0.9f, 0.63f, "direct", 0});
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "class_support.hpp"
#include "py_ref.hpp"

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

// new_search_result creates a SearchResult holding `fields`, bypassing the constructor.
PyRef new_search_result(SearchResultFields fields);

}  // namespace quarndb::py
