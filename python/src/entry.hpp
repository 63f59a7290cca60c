// Entry points: adaptors that turn C++ bodies into the noexcept C functions the interpreter calls,
// and the PyMethodDef entries that register them. A body may throw; the adaptor binds the
// arguments through the binder, runs the body and converts any C++ exception into a Python one.
//
//   PyRef version() { return new_str(kModuleVersion); }
//   constexpr Signature kVersionSignature{"version()", {}};
//   function_def<kVersionSignature, version, "Get version information">()
//
// module.cpp registers version() so; tests/python/test_module.py calls it.
#pragma once

#include <Python.h>

#include "binder.hpp"
#include "errors.hpp"
#include "py_ref.hpp"
#include "text_signature.hpp"

namespace quarndb::py {

using FastcallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using NoargsFunction = PyObject* (*)(PyObject*, PyObject*);

// function_fastcall is the entry of a module function with parameters.
template <const Signature& kSignature, PyRef (*Body)(const BoundArgs&)>
PyObject* function_fastcall(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) noexcept {
  return guarded([&] { return Body(bind_arguments(kSignature, args, nargsf, kwnames)).release(); });
}

// function_noargs is the entry of a module function without parameters.
template <PyRef (*Body)()>
PyObject* function_noargs(PyObject* /*module*/, PyObject* /*unused*/) noexcept {
  return guarded([&] { return Body().release(); });
}

// fastcall_def and noargs_def make the PyMethodDef of a callable; `doc` is its name, its text
// signature, "\n--\n\n" and its description, so that __text_signature__ and __doc__ read apart.
inline PyMethodDef fastcall_def(const char* name, FastcallFunction function, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
inline PyMethodDef noargs_def(const char* name, NoargsFunction function, const char* doc) {
  return {name, function, METH_NOARGS, doc};
}

// function_def makes the PyMethodDef of a module function from its parameter table, its body and
// its summary: the entry binds by the table, and the name and text signature are generated from it
// (text_signature.hpp), so a function cannot be registered under another one's signature. A
// function without parameters has an empty table and a body without arguments.
template <const Signature& kSignature, PyRef (*Body)(const BoundArgs&), SummaryText kSummary>
PyMethodDef function_def() {
  return fastcall_def(python_name_of<kSignature>, &function_fastcall<kSignature, Body>,
                      signature_doc<kSignature, kSummary>);
}
template <const Signature& kSignature, PyRef (*Body)(), SummaryText kSummary>
PyMethodDef function_def() {
  static_assert(kSignature.params.empty(), "a callable without arguments has no parameters");
  return noargs_def(python_name_of<kSignature>, &function_noargs<Body>,
                    signature_doc<kSignature, kSummary>);
}

}  // namespace quarndb::py
