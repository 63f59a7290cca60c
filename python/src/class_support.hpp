// What the module's four classes share: an object layout that holds one C++ value after the
// Python header, its release, the "No constructor defined" constructor, and the creation of a
// heap type once per process.
//
//   using PyQuarnDB = PyBox<std::shared_ptr<QuarnDB>>;
//   PyRef object = box_new<std::shared_ptr<QuarnDB>>(quarndb_type(), std::move(db));
#pragma once

#include <Python.h>

#include <memory>
#include <utility>

#include "errors.hpp"
#include "py_ref.hpp"

namespace quarndb::py {

// PyBox is the object of a class whose instances hold one C++ value. The value is constructed in
// place after the interpreter allocated the object, and destroyed before the object is freed.
template <class Value>
struct PyBox {
  PyObject ob_base;
  Value value;
};

template <class Value>
Value& unbox(PyObject* object) {
  return reinterpret_cast<PyBox<Value>*>(object)->value;
}

// box_new allocates an object of `type` and moves `value` into it.
template <class Value>
PyRef box_new(PyTypeObject* type, Value value) {
  PyRef object = check_new(type->tp_alloc(type, 0));
  std::construct_at(&unbox<Value>(object.get()), std::move(value));
  return object;
}

// box_dealloc releases the value, frees the object and drops the object's reference to its heap
// type. It runs no Python code.
template <class Value>
void box_dealloc(PyObject* object) noexcept {
  PyTypeObject* type = Py_TYPE(object);
  std::destroy_at(&unbox<Value>(object));
  type->tp_free(object);
  Py_DECREF(type);
}

// no_constructor is the constructor of a class that Python code cannot instantiate.
inline PyObject* no_constructor(PyTypeObject* /*type*/, PyObject* /*args*/,
                                PyObject* /*kwargs*/) noexcept {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

// class_once creates a class from its definition the first time it is asked for and keeps it
// for the rest of the process; later calls return the same class object (a borrowed reference).
inline PyTypeObject* class_once(PyObject*& created, PyType_Spec& definition) {
  if (created == nullptr) created = check_new(PyType_FromSpec(&definition)).release();
  return reinterpret_cast<PyTypeObject*>(created);
}

// slot_function casts a function to the void* a PyType_Slot holds.
template <class Function>
void* slot_function(Function* function) {
  return reinterpret_cast<void*>(function);
}

}  // namespace quarndb::py
