// The argument kinds of the Python API: one extraction per kind, each taking a Python object and
// yielding the C++ value or raising (throwing PythonErrorSet). The binder applies them to call
// arguments; property setters apply them to assigned values.
//
//   std::string id = extract_text(object);  // raises TypeError for 5:
//                                           // "'int' object cannot be converted to 'PyString'"
//   ArrayFloats embedding(array, /*in_place=*/true);  // after extract_float32_array accepted it
//
// tests/python/argument_probe.cpp applies each extraction alone; tests/python/test_arguments.py
// checks their values and failure texts.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "py_ref.hpp"

namespace quarndb::py {

// extract_text: a str (or subclass) whose text encodes as UTF-8.
std::string extract_text(PyObject* object);
// extract_count: any object with __index__ whose value lies in 0 to 2^64 - 1.
uint64_t extract_count(PyObject* object);
// extract_float32: a float, or anything the interpreter converts to one, narrowed to 32 bits.
float extract_float32(PyObject* object);
// extract_flag: exactly True or False.
bool extract_flag(PyObject* object);
// extract_dict: a dict (or subclass); its contents are converted later by the method.
PyRef extract_dict(PyObject* object);
// extract_float32_array: a one-dimensional NumPy array whose dtype is equivalent to float32; its
// layout is checked later by ArrayFloats. Loads NumPy's API on first use.
PyRef extract_float32_array(PyObject* object);
// extract_text_list: a sequence (not a str) of str items, in iteration order.
std::vector<std::string> extract_text_list(PyObject* object);
// extract_search_params: an instance of the class SearchParams.
PyRef extract_search_params(PyObject* object);

// ArrayFloats is the floats of an array accepted by extract_float32_array; an array that is
// neither C- nor Fortran-contiguous raises TypeError "The given array is not contiguous". With
// `in_place` and an array aligned for floats, they are read where the array holds them, which
// saves an allocation and a copy per call: only while the array lives and no Python code runs
// (which could resize it or change its values). Otherwise, and for an unaligned array, they are
// copied.
class ArrayFloats {
 public:
  ArrayFloats(PyObject* array, bool in_place);
  ArrayFloats(const ArrayFloats&) = delete;
  ArrayFloats& operator=(const ArrayFloats&) = delete;

  std::span<const float> span() const { return floats_; }

 private:
  std::vector<float> copy_;
  std::span<const float> floats_;
};

}  // namespace quarndb::py
