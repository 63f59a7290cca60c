#include "search_params.hpp"

namespace quarndb::py {
namespace {

constexpr char kDoc[] =
    "SearchParams(top_k=None, include_relationships=None, max_hops=None, "
    "similarity_threshold=None, relationship_weight=None, relationship_types=None)\n--\n\n"
    "Python wrapper for search parameters";

PyObject* created_type = nullptr;

}  // namespace

PyTypeObject* search_params_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      // Until the parameters can be set from Python, the class cannot be instantiated.
      {Py_tp_new, slot_function(no_constructor)},
      {Py_tp_dealloc, slot_function(box_dealloc<SearchParamsFields>)},
      {0, nullptr},
  };
  static PyType_Spec definition = {"builtins.SearchParams", sizeof(PySearchParams), 0,
                                   Py_TPFLAGS_DEFAULT, slots};
  return class_once(created_type, definition);
}

}  // namespace quarndb::py
