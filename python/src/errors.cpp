#include "errors.hpp"

#include <new>
#include <string>

namespace quarndb::py {

void throw_python_error() {
  // A C API call reported failure without setting an exception: report that rather than return
  // NULL with nothing pending, which the interpreter treats as a fatal SystemError of its own.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  throw PythonErrorSet();
}

void clear_ordinary_failure() {
  if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    return;
  }
  throw_python_error();
}

void raise_error(PyObject* type, std::string_view text) {
  PyRef message =
      check_new(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  PyErr_SetObject(type, message.get());
  throw PythonErrorSet();
}

void raise_conversion_error(PyObject* object, const char* target) {
  // The type's __qualname__ may come from a metaclass and fail or be no str; the text then names
  // no type rather than hiding the conversion error behind another one. An interrupt or a
  // MemoryError met on the way is no such failure and propagates.
  PyRef qualname = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  if (!qualname) clear_ordinary_failure();
  if (!qualname || !PyUnicode_Check(qualname.get())) {
    qualname = check_new(PyUnicode_FromString("<failed to extract type name>"));
  }
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname.get(), target);
  throw PythonErrorSet();
}

void prefix_argument_error(const char* parameter) noexcept {
  PyRef caught = fetch_exception();
  if (!caught || Py_TYPE(caught.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    restore_exception(std::move(caught));
    return;
  }
  PyRef text = PyRef::steal(PyObject_Str(caught.get()));
  if (!text) return;  // str() of the TypeError failed: its exception is now the pending one.
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
  if (!message) return;
  PyRef renamed = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!renamed) return;
  PyException_SetCause(renamed.get(), PyException_GetCause(caught.get()));
  restore_exception(std::move(renamed));
}

void raise_core_error(std::string_view prefix, const CoreError& error) {
  std::string text(prefix);
  text += error.message();
  raise_error(PyExc_RuntimeError, text);
}

PyRef fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  if (raw_type == nullptr) return PyRef();
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  PyRef type = PyRef::steal(raw_type);
  PyRef value = PyRef::steal(raw_value);
  PyRef traceback = PyRef::steal(raw_traceback);
  if (traceback) PyException_SetTraceback(value.get(), traceback.get());
  return value;
#endif
}

void restore_exception(PyRef exception) noexcept {
  if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
  PyRef traceback = PyRef::steal(PyException_GetTraceback(exception.get()));
  PyErr_Restore(type.release(), exception.release(), traceback.release());
#endif
}

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonErrorSet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error: unknown exception");
  }
}

}  // namespace quarndb::py
