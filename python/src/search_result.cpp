#include "search_result.hpp"

#include <utility>

#include "errors.hpp"
#include "py_values.hpp"

namespace quarndb::py {
namespace {

const SearchResultFields& fields_of(PyObject* object) { return unbox<SearchResultFields>(object); }

PyRef field_to_py(const std::string& field) { return new_str(field); }
PyRef field_to_py(float field) { return new_float(static_cast<double>(field)); }
PyRef field_to_py(uint64_t field) { return new_int(field); }

// Every read builds a new value; the fields never change after creation.
template <auto Member>
PyObject* get_field(PyObject* self, void* /*closure*/) noexcept {
  return guarded([&] { return field_to_py(fields_of(self).*Member).release(); });
}

template <auto Member>
constexpr PyGetSetDef attribute(const char* name) {
  return {name, &get_field<Member>, nullptr, nullptr, nullptr};
}

PyGetSetDef attributes[] = {
    attribute<&SearchResultFields::vector_id>("vector_id"),
    attribute<&SearchResultFields::similarity_score>("similarity_score"),
    attribute<&SearchResultFields::combined_score>("combined_score"),
    attribute<&SearchResultFields::source>("source"),
    attribute<&SearchResultFields::hop_count>("hop_count"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kDoc[] = "Python wrapper for search results";

PyObject* created_type = nullptr;

}  // namespace

PyTypeObject* search_result_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, slot_function(no_constructor)},
      {Py_tp_dealloc, slot_function(box_dealloc<SearchResultFields>)},
      {Py_tp_getset, attributes},
      {0, nullptr},
  };
  static PyType_Spec definition = {"builtins.SearchResult", sizeof(PySearchResult), 0,
                                   Py_TPFLAGS_DEFAULT, slots};
  return class_once(created_type, definition);
}

PyRef new_search_result(SearchResultFields fields) {
  return box_new(search_result_type(), std::move(fields));
}

}  // namespace quarndb::py
