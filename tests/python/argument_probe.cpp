// quarndb_argument_probe: a test-only module that runs each argument kind of quarndb's binder on
// one argument and hands back what the extraction produced, so the tests can check every kind's
// conversion and failure texts without going through a particular method.
//
//   quarndb_argument_probe.count(True) == 1
//   quarndb_argument_probe.text(1)  -> TypeError "argument 'value': 'int' object cannot be ..."
#include <Python.h>

#include <iterator>
#include <new>
#include <stdexcept>

#include "binder.hpp"
#include "entry.hpp"
#include "extract.hpp"
#include "py_values.hpp"

namespace quarndb::py {
namespace {

template <class Items, class Make>
PyRef new_list(const Items& items, Make make) {
  PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  Py_ssize_t i = 0;
  for (const auto& item : items) PyList_SET_ITEM(list.get(), i++, make(item).release());
  return list;
}

// to_python hands a converted value back: an absent optional one as None.
PyRef to_python(const BoundArgs& args, size_t index) {
  if (!args.has(index)) return none();
  if (auto* text = args.get_if<std::string>(index)) return new_str(*text);
  if (auto* count = args.get_if<uint64_t>(index)) return new_int(*count);
  if (auto* number = args.get_if<float>(index)) return new_float(*number);
  if (auto* flag = args.get_if<bool>(index)) return new_bool(*flag);
  if (auto* dict = args.get_if<DictArg>(index)) return PyRef::borrow(dict->dict.get());
  if (auto* texts = args.get_if<std::vector<std::string>>(index)) {
    return new_list(*texts, [](const std::string& text) { return new_str(text); });
  }
  // An array comes back as the list of floats ArrayFloats copies out of it (building the list
  // runs Python code, so they are not read in place).
  const ArrayFloats floats(args.get<ArrayArg>(index).array.get(), false);
  return new_list(floats.span(), [](float value) { return new_float(value); });
}

PyRef first(const BoundArgs& args) { return to_python(args, 0); }

// all_values returns every argument of a multi-parameter call as a tuple.
template <size_t kCount>
PyRef all_values(const BoundArgs& args) {
  PyRef tuple = check_new(PyTuple_New(kCount));
  for (size_t i = 0; i < kCount; ++i) {
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), to_python(args, i).release());
  }
  return tuple;
}

#define QDB_PROBE_KIND(name, kind, omitted, ...)                                               \
  constexpr Param k_##name##_params[] = {{"value", kind, omitted __VA_OPT__(, ) __VA_ARGS__}}; \
  constexpr Signature k_##name{#name "()", k_##name##_params};

QDB_PROBE_KIND(text, ArgKind::Text, Omitted::Required)
QDB_PROBE_KIND(count, ArgKind::Count, Omitted::Required)
QDB_PROBE_KIND(float32, ArgKind::Float, Omitted::Required)
QDB_PROBE_KIND(flag, ArgKind::Flag, Omitted::Required)
QDB_PROBE_KIND(dict, ArgKind::Dict, Omitted::Required)
QDB_PROBE_KIND(float32_array, ArgKind::Float32Array, Omitted::Required)
QDB_PROBE_KIND(text_list, ArgKind::TextList, Omitted::Required)
QDB_PROBE_KIND(optional_count, ArgKind::Count, Omitted::None)
// A method default needs its text; the probe's body reports the omission itself (None).
QDB_PROBE_KIND(count_with_default, ArgKind::Count, Omitted::MethodDefault, "2")

// three(a, b, c, d=None): for the binding texts of several parameters.
constexpr Param k_three_params[] = {
    {"a", ArgKind::Text, Omitted::Required},
    {"b", ArgKind::Count, Omitted::Required},
    {"c", ArgKind::Flag, Omitted::Required},
    {"d", ArgKind::Float, Omitted::None},
};
constexpr Signature k_three{"three()", k_three_params};

// throw_cpp(kind) throws a C++ exception of the named kind out of a body, for the entry guard.
constexpr Param k_throw_cpp_params[] = {{"kind", ArgKind::Text, Omitted::Required}};
constexpr Signature k_throw_cpp{"throw_cpp()", k_throw_cpp_params};

PyRef throw_cpp(const BoundArgs& args) {
  const std::string& kind = args.get<std::string>(0);
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "runtime_error") throw std::runtime_error("boom");
  if (kind == "python_error_not_set") throw PythonErrorSet();
  throw 42;
}

PyMethodDef functions[] = {
    fastcall_def("text", &function_fastcall<k_text, first>, nullptr),
    fastcall_def("count", &function_fastcall<k_count, first>, nullptr),
    fastcall_def("float32", &function_fastcall<k_float32, first>, nullptr),
    fastcall_def("flag", &function_fastcall<k_flag, first>, nullptr),
    fastcall_def("dict", &function_fastcall<k_dict, first>, nullptr),
    fastcall_def("float32_array", &function_fastcall<k_float32_array, first>, nullptr),
    fastcall_def("text_list", &function_fastcall<k_text_list, first>, nullptr),
    fastcall_def("optional_count", &function_fastcall<k_optional_count, first>, nullptr),
    fastcall_def("count_with_default", &function_fastcall<k_count_with_default, first>, nullptr),
    fastcall_def("three", &function_fastcall<k_three, all_values<4>>, nullptr),
    fastcall_def("throw_cpp", &function_fastcall<k_throw_cpp, throw_cpp>, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT,
    "quarndb_argument_probe",
    nullptr,
    -1,
    functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quarndb::py

PyMODINIT_FUNC PyInit_quarndb_argument_probe() {
  return PyModule_Create(&quarndb::py::probe_module);
}
