#include "search_result.hpp"

namespace quarndb::py {
namespace {

constexpr char kDoc[] = "Python wrapper for search results";

PyObject* created_type = nullptr;

}  // namespace

PyTypeObject* search_result_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, slot_function(no_constructor)},
      {Py_tp_dealloc, slot_function(box_dealloc<SearchResultFields>)},
      {0, nullptr},
  };
  static PyType_Spec definition = {"builtins.SearchResult", sizeof(PySearchResult), 0,
                                   Py_TPFLAGS_DEFAULT, slots};
  return class_once(created_type, definition);
}

}  // namespace quarndb::py
