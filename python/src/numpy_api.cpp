// The one definition of NumPy's API table pointer, and its lazy loader.
#define QDB_NUMPY_API_DEFINITION
#include "numpy_api.hpp"

#include "errors.hpp"

namespace quarndb::py {
namespace {

// fail_loading raises the ImportError of a failed load with the reason as its cause.
[[noreturn]] void fail_loading(PyRef reason) {
  PyErr_Format(PyExc_ImportError, "Failed to access NumPy array API capsule: %S", reason.get());
  PyRef error = fetch_exception();
  PyException_SetCause(error.get(), reason.release());
  restore_exception(std::move(error));
  throw PythonErrorSet();
}

[[noreturn]] void fail_loading(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  fail_loading(fetch_exception());
}

}  // namespace

void ensure_numpy_api() {
  if (quarndb_numpy_api != nullptr) return;

  PyRef multiarray = PyRef::steal(PyImport_ImportModule("numpy.core.multiarray"));
  if (!multiarray) fail_loading(fetch_exception());
  PyRef capsule = PyRef::steal(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
  if (!capsule) fail_loading(fetch_exception());
  if (!PyCapsule_CheckExact(capsule.get())) {
    fail_loading(PyExc_TypeError, "_ARRAY_API is not a capsule");
  }
  auto* table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (table == nullptr) fail_loading(fetch_exception());

  // The macros below read the table through quarndb_numpy_api, so it is set for the checks and
  // cleared again when they fail: a half-checked table must never be used.
  quarndb_numpy_api = table;
  const unsigned abi = PyArray_GetNDArrayCVersion();
  const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
  const int endianness = PyArray_GetEndianness();
  quarndb_numpy_api = nullptr;
  if (abi != NPY_VERSION) {
    PyErr_Format(PyExc_ImportError,
                 "module compiled against NumPy ABI version 0x%x but NumPy is 0x%x",
                 static_cast<unsigned>(NPY_VERSION), abi);
    fail_loading(fetch_exception());
  }
  if (feature < NPY_FEATURE_VERSION) {
    PyErr_Format(PyExc_ImportError,
                 "module compiled against NumPy API version 0x%x but NumPy is 0x%x",
                 static_cast<unsigned>(NPY_FEATURE_VERSION), feature);
    fail_loading(fetch_exception());
  }
#if NPY_BYTE_ORDER == NPY_BIG_ENDIAN
  constexpr int kExpectedEndianness = NPY_CPU_BIG;
#else
  constexpr int kExpectedEndianness = NPY_CPU_LITTLE;
#endif
  if (endianness != kExpectedEndianness) {
    fail_loading(PyExc_ImportError, "NumPy's byte order differs from the module's");
  }
  quarndb_numpy_api = table;
}

}  // namespace quarndb::py
