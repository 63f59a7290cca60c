// The Python class SearchParams: a mutable holder of optional search parameters that callers pass
// to QuarnDB.search, with a borrow flag that keeps readers and a writer of one object apart.
//
//   SharedParamsBorrow params(object);          // RuntimeError "Already mutably borrowed" if taken
//   if (params.fields().top_k) options.top_k = *params.fields().top_k;
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "class_support.hpp"
#include "py_ref.hpp"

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

// SearchParamsValue is what a SearchParams object holds: its fields and their borrow state,
// the number of shared borrowers (readers) or kExclusive while a setter stores a field.
struct SearchParamsValue {
  static constexpr int64_t kExclusive = -1;

  SearchParamsFields fields;
  int64_t borrow_state = 0;
};

using PySearchParams = PyBox<SearchParamsValue>;

// search_params_type is the class SearchParams, created on first use.
PyTypeObject* search_params_type();

// SharedParamsBorrow holds shared access to the fields of a SearchParams object (and a reference
// to the object) for its lifetime. Taking it while a setter holds exclusive access raises
// RuntimeError "Already mutably borrowed". Only code that the interpreter runs on its own (a
// finalizer started by garbage collection) can meet a borrow held by someone else.
class SharedParamsBorrow {
 public:
  // `object` must be a SearchParams instance.
  explicit SharedParamsBorrow(PyObject* object);
  ~SharedParamsBorrow();
  SharedParamsBorrow(const SharedParamsBorrow&) = delete;
  SharedParamsBorrow& operator=(const SharedParamsBorrow&) = delete;

  const SearchParamsFields& fields() const { return value_->fields; }

 private:
  PyRef object_;
  SearchParamsValue* value_;
};

}  // namespace quarndb::py
