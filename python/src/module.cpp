// The module quarndb: its entry point PyInit_quarndb, the module body that registers the classes,
// functions and constants in their fixed order, and the module functions create_database and
// version.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <iterator>

#include "binder.hpp"
#include "core/database.hpp"
#include "core/records.hpp"
#include "core/version.hpp"
#include "detection_functions.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "py_values.hpp"
#include "quarndb_class.hpp"
#include "relationship_type.hpp"
#include "search_params.hpp"
#include "search_result.hpp"

namespace quarndb::py {
namespace {

constexpr char kDescription[] =
    "In-memory vector database whose vectors are linked by typed, weighted, directed relationships";

constexpr Param kCreateDatabaseParams[] = {{"dimension", ArgKind::Count, Omitted::Required}};
constexpr Signature kCreateDatabaseSignature{"create_database()", kCreateDatabaseParams};

PyRef create_database(const BoundArgs& args) {
  return wrap_database(QuarnDB::create(args.get<uint64_t>(0)));
}

constexpr Signature kVersionSignature{"version()", {}};
PyRef version() { return new_str(kModuleVersion); }

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "quarndb",
    "Python module definition",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module serves the first interpreter of the process that imports it (-1: none yet), and is
// created once: a repeated initialisation in that interpreter returns the same module object.
std::atomic<int64_t> first_interpreter{-1};
PyObject* created_module = nullptr;

// add_name appends `name` to the module's __all__ (created empty on first use), then sets the
// attribute.
void add_name(PyObject* module, const char* name, PyRef value) {
  PyObject* namespace_dict = PyModule_GetDict(module);
  PyRef all = PyRef::borrow(PyDict_GetItemString(namespace_dict, "__all__"));
  if (!all) {
    all = check_new(PyList_New(0));
    if (PyDict_SetItemString(namespace_dict, "__all__", all.get()) < 0) throw_python_error();
  }
  PyRef name_object = check_new(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), name_object.get()) < 0) throw_python_error();
  if (PyModule_AddObjectRef(module, name, value.get()) < 0) throw_python_error();
}

// add_class registers a class under its bare name, tp_name being "builtins.{name}".
void add_class(PyObject* module, PyTypeObject* type) {
  add_name(module, type->tp_name + sizeof("builtins.") - 1,
           PyRef::borrow(reinterpret_cast<PyObject*>(type)));
}

void populate_module(PyObject* module) {
  add_class(module, quarndb_type());
  add_class(module, search_params_type());
  add_class(module, search_result_type());
  add_class(module, relationship_type_class());

  // Function objects keep a pointer to their entry, so the entries live for the process.
  static PyMethodDef functions[] = {
      function_def<kCreateDatabaseSignature, create_database,
                   "Create a QuarnDB instance with specific dimension">(),
      function_def<kVersionSignature, version, "Get version information">(),
      detection_functions::kCreateAutoRelationshipConfig,
      detection_functions::kGetAlgorithmTypes,
  };
  PyRef module_name = check_new(PyModule_GetNameObject(module));
  for (PyMethodDef& function : functions) {
    add_name(module, function.ml_name,
             check_new(PyCFunction_NewEx(&function, module, module_name.get())));
  }

  add_name(module, "__version__", new_str(kModuleVersion));
  add_name(module, "RELATIONSHIP_TYPES", new_int(std::size(kAllRelationshipTypes)));
  add_name(module, "DESCRIPTION", new_str(kDescription));
}

PyObject* initialize() {
  const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) throw_python_error();
  int64_t expected = -1;
  if (!first_interpreter.compare_exchange_strong(expected, interpreter) &&
      expected != interpreter) {
    raise_error(PyExc_ImportError,
                "quarndb can only be imported by the first interpreter of a process that "
                "imports it");
  }
  if (created_module != nullptr) return PyRef::borrow(created_module).release();

  PyRef module = check_new(PyModule_Create(&module_definition));
  populate_module(module.get());
  created_module = PyRef::borrow(module.get()).release();
  return module.release();
}

}  // namespace
}  // namespace quarndb::py

PyMODINIT_FUNC PyInit_quarndb() {
  return quarndb::py::guarded([] { return quarndb::py::initialize(); });
}
