#include "relationship_type.hpp"

#include <iterator>

#include "errors.hpp"
#include "py_values.hpp"

namespace quarndb::py {
namespace {

constexpr char kDoc[] = "Python wrapper for relationship types";

// The class constants, in the order of the relationship types.
struct Constant {
  const char* name;
  RelationshipType type;
};
constexpr Constant kConstants[] = {
    {"SEMANTIC", RelationshipType::Semantic},
    {"HIERARCHICAL", RelationshipType::Hierarchical},
    {"TEMPORAL", RelationshipType::Temporal},
    {"CAUSAL", RelationshipType::Causal},
    {"ASSOCIATIVE", RelationshipType::Associative},
};
static_assert(std::size(kConstants) == std::size(kAllRelationshipTypes));

// all() lists the text forms of every type, as a new list of new str objects on every call.
PyObject* all_names(PyObject* /*cls*/, PyObject* /*unused*/) noexcept {
  return guarded([] {
    return new_list(kAllRelationshipTypes,
                    [](RelationshipType type) { return new_str(to_string(type)); })
        .release();
  });
}

PyMethodDef all_definition = {"all", all_names, METH_NOARGS | METH_STATIC, "all()\n--\n\n"};

// add_members stores the five constants, each one str object made once, then the static method,
// in the class's namespace.
void add_members(PyObject* type) {
  for (const Constant& constant : kConstants) {
    PyRef text = new_str(to_string(constant.type));
    if (PyObject_SetAttrString(type, constant.name, text.get()) < 0) throw_python_error();
  }
  PyRef function = check_new(PyCFunction_NewEx(&all_definition, type, nullptr));
  PyRef static_method = check_new(PyStaticMethod_New(function.get()));
  if (PyObject_SetAttrString(type, all_definition.ml_name, static_method.get()) < 0) {
    throw_python_error();
  }
}

PyObject* created_type = nullptr;

}  // namespace

PyTypeObject* relationship_type_class() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, slot_function(no_constructor)},
      {Py_tp_dealloc, slot_function(box_dealloc<RelationshipType>)},
      {0, nullptr},
  };
  static PyType_Spec definition = {"builtins.RelationshipType", sizeof(PyRelationshipType), 0,
                                   Py_TPFLAGS_DEFAULT, slots};
  if (created_type == nullptr) {
    PyRef type = check_new(PyType_FromSpec(&definition));
    add_members(type.get());
    created_type = type.release();
  }
  return reinterpret_cast<PyTypeObject*>(created_type);
}

}  // namespace quarndb::py
