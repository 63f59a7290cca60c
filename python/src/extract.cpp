#include "extract.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/number_text.hpp"
#include "errors.hpp"
#include "numpy_api.hpp"
#include "py_values.hpp"
#include "search_params.hpp"

namespace quarndb::py {

std::string extract_text(PyObject* object) {
  if (!PyUnicode_Check(object)) raise_conversion_error(object, "PyString");
  return std::string(utf8_of(object));
}

uint64_t extract_count(PyObject* object) {
  PyRef index = check_new(PyNumber_Index(object));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonErrorSet();
  return value;
}

float extract_float32(PyObject* object) {
  double value;
  if (PyFloat_CheckExact(object)) {
    value = PyFloat_AS_DOUBLE(object);
  } else {
    value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) throw PythonErrorSet();
  }
  return narrow_to_float32(value);
}

bool extract_flag(PyObject* object) {
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  raise_conversion_error(object, "PyBool");
}

PyRef extract_dict(PyObject* object) {
  if (!PyDict_Check(object)) raise_conversion_error(object, "PyDict");
  return PyRef::borrow(object);
}

PyRef extract_float32_array(PyObject* object) {
  ensure_numpy_api();
  if (!PyArray_Check(object)) raise_conversion_error(object, "PyArray<T, D>");
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != 1) {
    PyErr_Format(PyExc_TypeError, "dimensionality mismatch:\n from=%d, to=1", PyArray_NDIM(array));
    throw PythonErrorSet();
  }
  PyRef float32 = PyRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_FLOAT32)));
  if (!float32) throw_python_error();
  if (!PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(float32.get()))) {
    PyRef dtype = check_new(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    PyErr_Format(PyExc_TypeError, "type mismatch:\n from=%U, to=float32", dtype.get());
    throw PythonErrorSet();
  }
  return PyRef::borrow(object);
}

std::vector<std::string> extract_text_list(PyObject* object) {
  if (PyUnicode_Check(object)) raise_error(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(object)) raise_conversion_error(object, "Sequence");
  std::vector<std::string> texts;
  // The length is only a capacity hint: an ordinarily failing or lying __len__ changes nothing,
  // and a huge one must not reserve memory that the items never fill.
  const Py_ssize_t hint = PySequence_Size(object);
  if (hint < 0) {
    clear_ordinary_failure();
  } else {
    texts.reserve(static_cast<size_t>(std::min<Py_ssize_t>(hint, 1024)));
  }
  PyRef iterator = check_new(PyObject_GetIter(object));
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    texts.push_back(extract_text(item.get()));
  }
  if (PyErr_Occurred()) throw PythonErrorSet();
  return texts;
}

PyRef extract_search_params(PyObject* object) {
  if (!PyObject_TypeCheck(object, search_params_type())) {
    raise_conversion_error(object, "SearchParams");
  }
  return PyRef::borrow(object);
}

ArrayFloats::ArrayFloats(PyObject* object, bool in_place) {
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (!PyArray_IS_C_CONTIGUOUS(array) && !PyArray_IS_F_CONTIGUOUS(array)) {
    raise_error(PyExc_TypeError, "The given array is not contiguous");
  }
  const auto count = static_cast<size_t>(PyArray_SIZE(array));
  const void* data = PyArray_DATA(array);
  if (in_place && reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
    floats_ = {static_cast<const float*>(data), count};
    return;
  }
  copy_.resize(count);
  // One bulk copy; memcpy also copes with a contiguous but unaligned buffer.
  if (count > 0) std::memcpy(copy_.data(), data, count * sizeof(float));
  floats_ = copy_;
}

}  // namespace quarndb::py
