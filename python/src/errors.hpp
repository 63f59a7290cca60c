// Errors at the Python boundary: the C++ exception that carries "a Python exception is set", the
// builders of the module's own exceptions (conversion errors, core errors), the argument-name
// prefix, and the guard that keeps every C++ exception from unwinding into the interpreter.
//
//   return guarded([&] { ...; if (!ok) raise_conversion_error(object, "PyDict"); ... });
//   if (!status) raise_core_error("Failed to add vector: ", status.error());
#pragma once

#include <Python.h>

#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "py_ref.hpp"
#include "thread_storage.hpp"

namespace quarndb::py {

// PythonErrorSet is thrown once a Python exception has been set; the entry point that catches it
// returns failure to the interpreter with that exception pending. It lets conversions nest without
// checking every return value, while PyRef owners release their references on the way out.
struct PythonErrorSet {};

// throw_python_error throws PythonErrorSet for the exception that the interpreter has pending.
[[noreturn]] void throw_python_error();

// check_new takes over a new reference returned by the C API, or throws for its pending exception.
inline PyRef check_new(PyObject* object) {
  if (object == nullptr) throw_python_error();
  return PyRef::steal(object);
}

// clear_ordinary_failure clears the pending exception when it is an ordinary failure, an instance
// of Exception other than MemoryError, so that the caller may try another way. Anything else
// (KeyboardInterrupt, SystemExit, MemoryError) is not a conversion's to swallow: it stays pending
// and is thrown on as PythonErrorSet.
void clear_ordinary_failure();

// raise_error sets an exception of `type` whose text is `text` (UTF-8) and throws.
[[noreturn]] void raise_error(PyObject* type, std::string_view text);

// raise_conversion_error raises the TypeError "'{type}' object cannot be converted to '{target}'"
// for an object that is not of a required kind.
[[noreturn]] void raise_conversion_error(PyObject* object, const char* target);

// prefix_argument_error rewrites the pending exception for the argument `parameter`: an exception
// of exact type TypeError becomes a new TypeError "argument '{parameter}': {text}" carrying the old
// one's __cause__; any other exception stays as it is.
void prefix_argument_error(const char* parameter) noexcept;

// raise_core_error raises RuntimeError whose text is `prefix` followed by the error's message.
[[noreturn]] void raise_core_error(std::string_view prefix, const CoreError& error);

// fetch_exception takes the pending exception (normalised, traceback attached) out of the
// interpreter; restore_exception makes it pending again.
PyRef fetch_exception() noexcept;
void restore_exception(PyRef exception) noexcept;

// set_error_from_current_exception turns the C++ exception being handled into a Python exception:
// PythonErrorSet keeps the pending one, std::bad_alloc becomes MemoryError, anything else
// RuntimeError. Call it only inside a catch block.
void set_error_from_current_exception() noexcept;

// guarded runs `body` and converts any C++ exception into a Python exception and `failure`, so
// that an entry point called by the interpreter can be noexcept. It first makes the thread's
// thread-local storage ready (thread_storage.hpp), so that a first exception cannot abort, and
// raises MemoryError when memory is too short for that.
template <class Body, class R = decltype(std::declval<Body&>()())>
R guarded(Body&& body, R failure = R{}) noexcept {
  if (!prepare_thread()) {
    PyErr_NoMemory();
    return failure;
  }
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return failure;
  }
}

}  // namespace quarndb::py
