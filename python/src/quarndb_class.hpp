// The Python class QuarnDB: the object that holds one core database, its class object, its
// constructor, and the adaptors through which every QuarnDB method is called. The methods
// themselves live in one file per group (quarndb_vector_methods.cpp, ...); the class's method
// table in quarndb_class.cpp lists them in their fixed order.
//
//   PyRef object = wrap_database(QuarnDB::create(384));
//   const PyMethodDef kGetVector =
//       quarndb_method_def<kGetVectorSignature, get_vector, "Get a vector by ID">();
#pragma once

#include <Python.h>

#include <memory>

#include "binder.hpp"
#include "class_support.hpp"
#include "core/database.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "py_ref.hpp"
#include "text_signature.hpp"

namespace quarndb::py {

// PyQuarnDB owns one core database from construction until Python releases the object; nothing
// else in the module keeps a reference to it.
using PyQuarnDB = PyBox<std::shared_ptr<QuarnDB>>;

// quarndb_type is the class QuarnDB, created on first use.
PyTypeObject* quarndb_type();

// wrap_database makes a new Python QuarnDB object holding `database`.
PyRef wrap_database(std::shared_ptr<QuarnDB> database);

// borrow_database gives the database of a QuarnDB object for the length of one call. The method
// descriptors only call methods on instances of the class, and the class cannot be subclassed or
// created without its constructor, so every `self` holds a database. All mutual exclusion is the
// core's own locking, so any number of calls may borrow at once.
inline const QuarnDB& borrow_database(PyObject* self) {
  return *unbox<std::shared_ptr<QuarnDB>>(self);
}

// quarndb_fastcall is the entry of a QuarnDB method with parameters: it binds and converts the
// arguments, borrows the database and runs Body.
template <const Signature& kSignature, PyRef (*Body)(const QuarnDB&, const BoundArgs&)>
PyObject* quarndb_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) noexcept {
  return guarded([&] {
    const BoundArgs bound = bind_arguments(kSignature, args, nargsf, kwnames);
    return Body(borrow_database(self), bound).release();
  });
}

// quarndb_noargs is the entry of a QuarnDB method without parameters.
template <PyRef (*Body)(const QuarnDB&)>
PyObject* quarndb_noargs(PyObject* self, PyObject* /*unused*/) noexcept {
  return guarded([&] { return Body(borrow_database(self)).release(); });
}

// quarndb_method_def makes the PyMethodDef of a QuarnDB method from its parameter table, its body
// and its summary, as function_def (entry.hpp) does for a module function: the entry binds by the
// table the name and text signature are generated from.
template <const Signature& kSignature, PyRef (*Body)(const QuarnDB&, const BoundArgs&),
          SummaryText kSummary>
PyMethodDef quarndb_method_def() {
  return fastcall_def(python_name_of<kSignature>, &quarndb_fastcall<kSignature, Body>,
                      signature_doc<kSignature, kSummary>);
}
template <const Signature& kSignature, PyRef (*Body)(const QuarnDB&), SummaryText kSummary>
PyMethodDef quarndb_method_def() {
  static_assert(kSignature.params.empty(), "a callable without arguments has no parameters");
  return noargs_def(python_name_of<kSignature>, &quarndb_noargs<Body>,
                    signature_doc<kSignature, kSummary>);
}

}  // namespace quarndb::py
