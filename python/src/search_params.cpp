#include "search_params.hpp"

#include <type_traits>
#include <utility>

#include "binder.hpp"
#include "errors.hpp"
#include "extract.hpp"
#include "py_values.hpp"
#include "text_signature.hpp"

namespace quarndb::py {
namespace {

SearchParamsValue& value_of(PyObject* object) { return unbox<SearchParamsValue>(object); }

// ExclusiveParamsBorrow holds exclusive access for one setter's store; any other borrow held
// meanwhile makes it raise RuntimeError "Already borrowed".
class ExclusiveParamsBorrow {
 public:
  explicit ExclusiveParamsBorrow(PyObject* object) : value_(&value_of(object)) {
    if (value_->borrow_state != 0) raise_error(PyExc_RuntimeError, "Already borrowed");
    value_->borrow_state = SearchParamsValue::kExclusive;
  }
  ~ExclusiveParamsBorrow() { value_->borrow_state = 0; }
  ExclusiveParamsBorrow(const ExclusiveParamsBorrow&) = delete;
  ExclusiveParamsBorrow& operator=(const ExclusiveParamsBorrow&) = delete;

  SearchParamsFields& fields() { return value_->fields; }

 private:
  SearchParamsValue* value_;
};

constexpr Param kConstructorParams[] = {
    {"top_k", ArgKind::Count, Omitted::None},
    {"include_relationships", ArgKind::Flag, Omitted::None},
    {"max_hops", ArgKind::Count, Omitted::None},
    {"similarity_threshold", ArgKind::Float, Omitted::None},
    {"relationship_weight", ArgKind::Float, Omitted::None},
    {"relationship_types", ArgKind::TextList, Omitted::None},
};
constexpr Signature kConstructorSignature{"SearchParams.__new__()", kConstructorParams};

template <class T>
std::optional<T> optional_arg(const BoundArgs& args, size_t index) {
  if (const T* value = args.get_if<T>(index)) return *value;
  return std::nullopt;
}

PyObject* search_params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    const BoundArgs bound = bind_arguments(kConstructorSignature, args, kwargs);
    SearchParamsValue value;
    value.fields.top_k = optional_arg<uint64_t>(bound, 0);
    value.fields.include_relationships = optional_arg<bool>(bound, 1);
    value.fields.max_hops = optional_arg<uint64_t>(bound, 2);
    value.fields.similarity_threshold = optional_arg<float>(bound, 3);
    value.fields.relationship_weight = optional_arg<float>(bound, 4);
    value.fields.relationship_types = optional_arg<std::vector<std::string>>(bound, 5);
    return box_new(type, std::move(value)).release();
  });
}

// field_to_py builds a new Python value from a stored field; an absent field reads as None.
PyRef field_to_py(const std::optional<uint64_t>& field) { return field ? new_int(*field) : none(); }
PyRef field_to_py(const std::optional<bool>& field) { return field ? new_bool(*field) : none(); }
PyRef field_to_py(const std::optional<float>& field) {
  return field ? new_float(static_cast<double>(*field)) : none();
}
PyRef field_to_py(const std::optional<std::vector<std::string>>& field) {
  if (!field) return none();
  return new_list(*field, [](const std::string& name) { return new_str(name); });
}

// get_field reads one field under shared access; building the value may allocate, and so start
// a garbage collection whose finalizers could reach a setter of this very object.
template <auto Member>
PyObject* get_field(PyObject* self, void* /*closure*/) noexcept {
  return guarded([&] {
    SharedParamsBorrow borrow(self);
    return field_to_py(borrow.fields().*Member).release();
  });
}

// set_field converts the value first, with no access held, so that caller code run by the
// conversion (__index__, __float__, iteration) never meets the object half-changed; a failed
// conversion raises unchanged, without an argument prefix, and leaves the field as it was.
template <auto Member, auto Extract>
int set_field(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
  return guarded(
      [&] {
        if (value == nullptr) raise_error(PyExc_AttributeError, "can't delete attribute");
        std::remove_cvref_t<decltype(std::declval<SearchParamsFields&>().*Member)> converted;
        if (value != Py_None) converted = Extract(value);
        ExclusiveParamsBorrow borrow(self);
        borrow.fields().*Member = std::move(converted);
        return 0;
      },
      -1);
}

template <auto Member, auto Extract>
constexpr PyGetSetDef attribute(const char* name) {
  return {name, &get_field<Member>, &set_field<Member, Extract>, nullptr, nullptr};
}

PyGetSetDef attributes[] = {
    attribute<&SearchParamsFields::top_k, extract_count>("top_k"),
    attribute<&SearchParamsFields::include_relationships, extract_flag>("include_relationships"),
    attribute<&SearchParamsFields::max_hops, extract_count>("max_hops"),
    attribute<&SearchParamsFields::similarity_threshold, extract_float32>("similarity_threshold"),
    attribute<&SearchParamsFields::relationship_weight, extract_float32>("relationship_weight"),
    attribute<&SearchParamsFields::relationship_types, extract_text_list>("relationship_types"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    signature_doc<kConstructorSignature, "Python wrapper for search parameters">;

PyObject* created_type = nullptr;

}  // namespace

SharedParamsBorrow::SharedParamsBorrow(PyObject* object)
    : object_(PyRef::borrow(object)), value_(&value_of(object)) {
  if (value_->borrow_state == SearchParamsValue::kExclusive) {
    raise_error(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ++value_->borrow_state;
}

SharedParamsBorrow::~SharedParamsBorrow() { --value_->borrow_state; }

PyTypeObject* search_params_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, slot_function(search_params_new)},
      {Py_tp_dealloc, slot_function(box_dealloc<SearchParamsValue>)},
      {Py_tp_getset, attributes},
      {0, nullptr},
  };
  static PyType_Spec definition = {"builtins.SearchParams", sizeof(PySearchParams), 0,
                                   Py_TPFLAGS_DEFAULT, slots};
  return class_once(created_type, definition);
}

}  // namespace quarndb::py
