#include "binder.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "errors.hpp"
#include "extract.hpp"

namespace quarndb::py {
namespace {

// Slots holds the argument object bound to each parameter (borrowed from the call), or null.
using Slots = std::array<PyObject*, kMaxParams>;

[[noreturn]] void raise_too_many_positional(const Signature& signature, Py_ssize_t given) {
  size_t required = 0;
  for (const Param& param : signature.params) required += param.omitted == Omitted::Required;
  const size_t total = signature.params.size();
  std::string text = signature.callable;
  text += " takes ";
  if (required == total) {
    text += std::to_string(total);
  } else {
    text += "from " + std::to_string(required) + " to " + std::to_string(total);
  }
  text += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
          " given";
  raise_error(PyExc_TypeError, text);
}

[[noreturn]] void raise_missing(const Signature& signature, PyObject* const* slots) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < signature.params.size(); ++i) {
    if (slots[i] == nullptr && signature.params[i].omitted == Omitted::Required) {
      missing.push_back(signature.params[i].name);
    }
  }
  std::string text = signature.callable;
  text += " missing " + std::to_string(missing.size()) + " required positional argument";
  if (missing.size() != 1) text += "s";
  text += ": ";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) text += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    text += "'";
    text += missing[i];
    text += "'";
  }
  raise_error(PyExc_TypeError, text);
}

void check_positional_count(const Signature& signature, Py_ssize_t count) {
  if (static_cast<size_t>(count) > signature.params.size()) {
    raise_too_many_positional(signature, count);
  }
}

// bind_keyword places one keyword argument, in the order the caller passed them.
void bind_keyword(const Signature& signature, Slots& slots, PyObject* keyword, PyObject* value) {
  for (size_t i = 0; i < signature.params.size(); ++i) {
    // Exact, case-sensitive comparison; this never raises, also for text with surrogates.
    if (PyUnicode_CompareWithASCIIString(keyword, signature.params[i].name) == 0) {
      if (slots[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                     signature.callable, signature.params[i].name);
        throw PythonErrorSet();
      }
      slots[i] = value;
      return;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", signature.callable,
               keyword);
  throw PythonErrorSet();
}

// construct_value converts `object` as `kind` says, straight into `slot`.
void construct_value(BoundArgs::Value* slot, ArgKind kind, PyObject* object) {
  switch (kind) {
    case ArgKind::Text:
      std::construct_at(slot, std::in_place_type<std::string>, extract_text(object));
      return;
    case ArgKind::Count:
      std::construct_at(slot, std::in_place_type<uint64_t>, extract_count(object));
      return;
    case ArgKind::Float:
      std::construct_at(slot, std::in_place_type<float>, extract_float32(object));
      return;
    case ArgKind::Flag:
      std::construct_at(slot, std::in_place_type<bool>, extract_flag(object));
      return;
    case ArgKind::Dict:
      std::construct_at(slot, std::in_place_type<DictArg>, DictArg{extract_dict(object)});
      return;
    case ArgKind::Float32Array:
      std::construct_at(slot, std::in_place_type<ArrayArg>,
                        ArrayArg{extract_float32_array(object)});
      return;
    case ArgKind::TextList:
      std::construct_at(slot, std::in_place_type<std::vector<std::string>>,
                        extract_text_list(object));
      return;
    case ArgKind::SearchParams:
      std::construct_at(slot, std::in_place_type<SearchParamsArg>,
                        SearchParamsArg{extract_search_params(object)});
      return;
  }
  raise_error(PyExc_SystemError, "unknown argument kind");
}

}  // namespace

// The constructor checks that every required parameter is bound, then converts the bound
// arguments in parameter order; nothing after the first failure is converted.
BoundArgs::BoundArgs(const Signature& signature, PyObject* const* objects) {
  const size_t count = signature.params.size();
  for (size_t i = 0; i < count; ++i) {
    if (objects[i] == nullptr && signature.params[i].omitted == Omitted::Required) {
      raise_missing(signature, objects);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const Param& param = signature.params[i];
    PyObject* object = objects[i];
    Value* slot = &storage_.values[i];
    if (object == nullptr || (object == Py_None && param.omitted == Omitted::None)) {
      std::construct_at(slot);
    } else {
      try {
        construct_value(slot, param.kind, object);
      } catch (const PythonErrorSet&) {
        prefix_argument_error(param.name);
        throw;
      }
    }
    storage_.size = i + 1;
  }
}

BoundArgs bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
  check_positional_count(signature, positional);
  Slots slots{};
  std::copy(args, args + positional, slots.begin());
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      bind_keyword(signature, slots, PyTuple_GET_ITEM(kwnames, k), args[positional + k]);
    }
  }
  return BoundArgs(signature, slots.data());
}

BoundArgs bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t positional = PyTuple_GET_SIZE(args);
  check_positional_count(signature, positional);
  Slots slots{};
  for (Py_ssize_t i = 0; i < positional; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    // A dict keeps the keywords in the order the caller passed them.
    Py_ssize_t pos = 0;
    PyObject* keyword = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &keyword, &value)) {
      bind_keyword(signature, slots, keyword, value);
    }
  }
  return BoundArgs(signature, slots.data());
}

}  // namespace quarndb::py
