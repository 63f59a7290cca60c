// PyRef: the owner of one strong reference to a Python object, so that every PyObject* in the
// module is visibly either owned (a PyRef) or borrowed (a raw pointer that someone else keeps
// alive).
//
//   PyRef text = PyRef::steal(PyUnicode_FromString("x"));  // a new reference, now owned
//   if (!text) throw PythonErrorSet();
//   return text.release();                                  // handed back to the interpreter
#pragma once

#include <Python.h>

#include <utility>

namespace quarndb::py {

// PyRef holds at most one strong reference and drops it when destroyed. It is move-only; an
// empty PyRef holds nothing. Copies of a reference are made explicitly with PyRef::borrow.
class PyRef {
 public:
  PyRef() noexcept = default;

  // steal takes over a new reference (or nothing, when `object` is null).
  [[nodiscard]] static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // borrow takes a reference of its own to an object that the caller only borrows.
  [[nodiscard]] static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef(std::move(other)).swap(*this);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // release hands the reference over to the caller (typically the interpreter) and empties this.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace quarndb::py
