// Small builders of new Python values from C++ values, and the reads of a str's UTF-8 text and of
// one dict entry. Each returns an owned reference or throws PythonErrorSet with the interpreter's
// exception pending.
//
//   PyRef id = new_str(vector.id);
//   PyRef dict = new_dict({{"id", new_str(vector.id)}, {"count", new_int(3)}});
//   std::string_view text = utf8_of(object);  // valid while `object` lives
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include "errors.hpp"
#include "py_ref.hpp"

namespace quarndb::py {

// is_ascii tells whether every byte of `text` is below 0x80, eight bytes at a time.
inline bool is_ascii(std::string_view text) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// new_str decodes UTF-8 text strictly; the core hands out only text that came from Python. ASCII
// text, the common case of identifiers and keys, is copied into the new str without decoding
// (text of one character keeps the interpreter's shared str).
inline PyRef new_str(std::string_view text) {
  const auto size = static_cast<Py_ssize_t>(text.size());
  if (size > 1 && is_ascii(text)) {
    PyRef str = check_new(PyUnicode_New(size, 127));
    std::memcpy(PyUnicode_DATA(str.get()), text.data(), text.size());
    return str;
  }
  return check_new(PyUnicode_DecodeUTF8(text.data(), size, nullptr));
}

inline PyRef new_int(uint64_t value) { return check_new(PyLong_FromUnsignedLongLong(value)); }

inline PyRef new_float(double value) { return check_new(PyFloat_FromDouble(value)); }

inline PyRef new_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

inline PyRef none() { return PyRef::borrow(Py_None); }

// new_list builds a list with convert(item) for every item of `items`, in order; convert returns a
// PyRef, and may take the item by reference to move out of it.
template <class Items, class Convert>
PyRef new_list(Items&& items, Convert&& convert) {
  PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  Py_ssize_t i = 0;
  for (auto&& item : items) PyList_SET_ITEM(list.get(), i++, convert(item).release());
  return list;
}

// DictItem is one entry for new_dict: a key and the value stored under it.
struct DictItem {
  const char* key;
  PyRef value;
};

// dict_key returns the interned str of a key name given as a string literal, made on its first use
// and kept from then on: building it anew for every dict cost an allocation and a look-up in the
// interpreter's table of interned strings per key. It is found by the literal's address, without
// hashing its text; for the module's fixed key names only.
PyObject* dict_key(const char* literal);

// new_dict builds a dict holding `items`, inserted in the given order, which is the order the
// dict's keys iterate in.
inline PyRef new_dict(std::initializer_list<DictItem> items) {
  PyRef dict = check_new(PyDict_New());
  for (const DictItem& item : items) {
    if (PyDict_SetItem(dict.get(), dict_key(item.key), item.value.get()) < 0) throw_python_error();
  }
  return dict;
}

// dict_entry reads the value stored under `key` straight from the dict's entries: a dict
// subclass's own __getitem__ or __missing__ is not consulted. It returns an empty PyRef when the
// key is absent. The value is held, because converting it may run Python code that drops the entry
// from the dict.
inline PyRef dict_entry(PyObject* dict, const char* key) {
  PyRef key_object = check_new(PyUnicode_FromString(key));
  PyObject* value = PyDict_GetItemWithError(dict, key_object.get());
  if (value == nullptr && PyErr_Occurred()) throw PythonErrorSet();
  return PyRef::borrow(value);
}

// utf8_of reads the text of a str (or str-subclass instance); a lone surrogate raises the
// interpreter's UnicodeEncodeError. The view lives as long as the str.
inline std::string_view utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw_python_error();
  return {data, static_cast<size_t>(size)};
}

}  // namespace quarndb::py
