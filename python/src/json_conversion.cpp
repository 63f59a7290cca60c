#include "json_conversion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/per_thread.hpp"
#include "errors.hpp"
#include "py_values.hpp"

namespace quarndb::py {
namespace {

JsonValue to_json(PyObject* object, size_t depth_left);

// int_in_64_bits reads an int whose value fits 64 bits: negative values down to -2^63 as signed,
// the rest up to 2^64 - 1 as unsigned, so no integer in that range is rounded. False when it does
// not fit.
bool int_in_64_bits(PyObject* integer, JsonValue& out) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (overflow < 0) return false;
  if (overflow > 0) {
    const unsigned long long large = PyLong_AsUnsignedLongLong(integer);
    if (large == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      clear_ordinary_failure();
      return false;
    }
    out = uint64_t{large};
    return true;
  }
  if (value == -1 && PyErr_Occurred()) {
    clear_ordinary_failure();
    return false;
  }
  if (value >= 0) {
    out = static_cast<uint64_t>(value);
  } else {
    out = static_cast<int64_t>(value);
  }
  return true;
}

// integer_probe reads an object with __index__ whose value fits 64 bits. An ordinary failure (no
// __index__, an exception from it, a value out of range) lets the float probe try; anything else
// propagates.
bool integer_probe(PyObject* object, JsonValue& out) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) {
    clear_ordinary_failure();
    return false;
  }
  return int_in_64_bits(index.get(), out);
}

// finite_or_null keeps a finite double; JSON numbers are finite, so NaN and the infinities become
// null, as JSON serialisers conventionally write them: a missing measurement must not read back as
// a real 0.
JsonValue finite_or_null(double value) {
  if (std::isfinite(value)) return JsonValue(value);
  return JsonValue(nullptr);
}

// float_probe reads a float, or anything with __float__ or __index__, through finite_or_null. An
// ordinary failure lets the text probe try; anything else propagates.
bool float_probe(PyObject* object, JsonValue& out) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    clear_ordinary_failure();
    return false;
  }
  out = finite_or_null(value);
  return true;
}

JsonValue list_to_array(PyObject* list, size_t depth_left) {
  enter_py_container(depth_left);
  JsonValue array = JsonValue::array();
  JsonValue converted;
  try {
    for_each_list_item(list, [&](PyObject* item) {
      converted = to_json(item, depth_left);
      array.push_back(std::move(converted));
    });
  } catch (...) {
    // Destroying a half-built tree allocates unless released first, and memory may be out.
    release_tree(converted);
    release_tree(array);
    throw;
  }
  return array;
}

JsonValue::object_t dict_to_object(PyObject* dict, size_t depth_left) {
  enter_py_container(depth_left);
  JsonValue::object_t object;
  JsonValue converted;
  try {
    for_each_dict_item(dict, [&](PyRef& key, PyObject* value) {
      if (!PyUnicode_Check(key.get())) raise_conversion_error(key.get(), "PyString");
      std::string key_text(utf8_of(key.get()));
      converted = to_json(value, depth_left);
      object.insert_or_assign(std::move(key_text), std::move(converted));
    });
  } catch (...) {
    // Destroying a half-built tree allocates unless released first, and memory may be out.
    release_tree(converted);
    release_tree(object);
    throw;
  }
  return object;
}

// to_json probes the object in this order, the first that fits deciding: None; a bool; anything
// with __index__ that fits 64 bits; a float or anything the interpreter converts to one; a str; a
// list; a dict; and last the object's str() text (a tuple, a set, bytes, a datetime). The numeric
// probes run Python code of the object and pass over its ordinary failures. An object of exactly
// a built-in type has one possible outcome and goes straight to it: probing an exact float for
// __index__ alone raised and formatted a TypeError per number, and exact str, list and dict objects
// have no numeric conversion. Subclasses may override any probed method and take every probe.
JsonValue to_json(PyObject* object, size_t depth_left) {
  if (object == Py_None) return nullptr;
  if (PyBool_Check(object)) return object == Py_True;
  if (PyFloat_CheckExact(object)) return finite_or_null(PyFloat_AS_DOUBLE(object));
  JsonValue number;
  // An int beyond 64 bits goes on to the probes, which read it as the nearest double or its text.
  if (PyLong_CheckExact(object) && int_in_64_bits(object, number)) return number;
  const bool plain_container =
      PyUnicode_CheckExact(object) || PyList_CheckExact(object) || PyDict_CheckExact(object);
  if (!plain_container && (integer_probe(object, number) || float_probe(object, number))) {
    return number;
  }
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(object, &size)) {
      return std::string(data, static_cast<size_t>(size));
    }
    // Not encodable (a lone surrogate): the text form below meets the same error and raises it.
    clear_ordinary_failure();
  } else if (PyList_Check(object)) {
    return list_to_array(object, depth_left);
  } else if (PyDict_Check(object)) {
    return dict_to_object(object, depth_left);
  }
  PyRef text = check_new(PyObject_Str(object));
  return std::string(utf8_of(text.get()));
}

// DictEntry is one entry of a packed object body being put in order: its key's text and where its
// key's and value's bytes lie in the output.
struct DictEntry {
  std::string_view text;
  size_t start;
  size_t end;
};

// PackingScratch is what packing one metadata dict uses and the next one on the same thread
// reuses: the entries of a dict being put in order, the bytes of its body, and the packed bytes.
// Reused, a metadata dict costs no allocation beside its record's. `taken` is set while a packing
// uses it.
struct PackingScratch {
  std::vector<DictEntry> entries;
  std::string body;
  std::string bytes;
  bool taken = false;

  // trim gives back what a packing of far larger metadata than usual left reserved, so that a
  // thread does not keep the memory of the largest metadata it ever packed.
  void trim() noexcept {
    constexpr size_t kKeptBytes = 64 * 1024;
    if (entries.capacity() * sizeof(DictEntry) > kKeptBytes) std::vector<DictEntry>().swap(entries);
    if (body.capacity() > kKeptBytes) std::string().swap(body);
    if (bytes.capacity() > kKeptBytes) std::string().swap(bytes);
  }
};

void pack_py(PyObject* object, size_t depth_left, PackedWriter& writer, PackingScratch& scratch);

// sort_entries puts the `count` entries written from `region` on in the sorted order a map would
// give them, a later key of the same text replacing an earlier one, and returns how many are left.
uint64_t sort_entries(std::string& out, size_t region, uint64_t count, PackingScratch& scratch) {
  std::vector<DictEntry>& entries = scratch.entries;
  entries.clear();
  const char* const base = out.data();
  const PackedObject written(base + region, count);
  size_t start = region;  // the entries lie one after the other
  for (const PackedEntry entry : written) {
    const size_t end = static_cast<size_t>(entry.value.end() - base);
    entries.push_back({entry.key, start, end});
    start = end;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DictEntry& a, const DictEntry& b) { return a.text < b.text; });
  std::string& body = scratch.body;
  body.clear();
  uint64_t kept = 0;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it + 1 != entries.end() && (it + 1)->text == it->text) continue;
    body.append(out, it->start, it->end - it->start);
    ++kept;
  }
  out.resize(region);
  out += body;
  return kept;
}

// pack_dict_entries writes a dict's entries at the writer's end under the rules of
// dict_to_object (the same checks in the same order, a later key of the same text replacing an
// earlier one), in the sorted order a map would give them, and returns how many it wrote. Each
// entry is written whole, key then value, as it is read: a dict whose keys come sorted, as most
// do, is then packed already, and only one that does not is read back and put in order.
uint64_t pack_dict_entries(PyObject* dict, size_t depth_left, PackedWriter& writer,
                           PackingScratch& scratch) {
  enter_py_container(depth_left);
  std::string& out = writer.bytes();
  const size_t region = out.size();
  uint64_t count = 0;
  bool in_order = true;  // keys strictly ascending as read
  // Where the text of the key written last lies in the output; a value written after it only
  // ever adds bytes behind it.
  size_t last_key = 0;
  size_t last_size = 0;
  for_each_dict_item(dict, [&](PyRef& key, PyObject* value) {
    if (!PyUnicode_Check(key.get())) raise_conversion_error(key.get(), "PyString");
    const std::string_view text = utf8_of(key.get());
    if (count > 0 && !(std::string_view(out).substr(last_key, last_size) < text)) in_order = false;
    writer.key(text);
    last_key = out.size() - text.size();
    last_size = text.size();
    pack_py(value, depth_left, writer, scratch);
    ++count;
  });
  return in_order ? count : sort_entries(out, region, count, scratch);
}

// pack_py writes what to_json would make of the object. None, bools, plain texts, lists and dicts,
// exact floats and exact ints that fit 64 bits are written straight; everything else goes through
// to_json.
void pack_py(PyObject* object, size_t depth_left, PackedWriter& writer, PackingScratch& scratch) {
  if (object == Py_None) return writer.null();
  if (PyBool_Check(object)) return writer.boolean(object == Py_True);
  if (PyFloat_CheckExact(object)) {
    const double value = PyFloat_AS_DOUBLE(object);
    return std::isfinite(value) ? writer.floating(value) : writer.null();
  }
  if (PyLong_CheckExact(object)) {
    // Reading an exact int raises nothing; one beyond the signed range takes to_json's way.
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) return writer.integer(value);
  } else if (PyUnicode_CheckExact(object)) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(object, &size)) {
      return writer.string({data, static_cast<size_t>(size)});
    }
    // Not encodable: to_json meets the same error and raises it.
    clear_ordinary_failure();
  } else if (PyList_CheckExact(object)) {
    enter_py_container(depth_left);
    const size_t body = writer.open(PackedKind::Array);
    const size_t count = for_each_list_item(
        object, [&](PyObject* item) { pack_py(item, depth_left, writer, scratch); });
    return writer.close(body, count);
  } else if (PyDict_CheckExact(object)) {
    const size_t body = writer.open(PackedKind::Object);
    const uint64_t count = pack_dict_entries(object, depth_left, writer, scratch);
    return writer.close(body, count);
  }
  pack_json_value(writer, to_json(object, depth_left));
}

}  // namespace

void enter_py_container(size_t& depth_left) {
  if (depth_left == 0) {
    raise_error(PyExc_RecursionError,
                "value nested too deeply to convert to JSON (does a list or dict contain itself?)");
  }
  --depth_left;
}

JsonValue py_to_json_value(PyObject* object, size_t depth_left) {
  return to_json(object, depth_left);
}

std::shared_ptr<const MetadataRecord> py_dict_to_metadata_record(PyObject* dict) {
  // The count goes in front of the entries, which are packed first: room for its longest form
  // is left before them, and the record is made of the bytes from where it starts.
  constexpr size_t kRoom = 10;
  // Converting a value may run Python code that packs another dict on this thread (or lets
  // another thread run): a packing that finds the thread's scratch taken uses one of its own, and
  // so does one on a thread whose scratch cannot be made.
  static PerThread<PackingScratch> per_thread;
  PackingScratch* const reused = per_thread.get();
  PackingScratch own;
  PackingScratch& scratch = reused != nullptr && !reused->taken ? *reused : own;
  struct Hold {
    PackingScratch& scratch;
    ~Hold() {
      scratch.taken = false;
      scratch.trim();
    }
  } hold{scratch};
  scratch.taken = true;
  std::string& bytes = scratch.bytes;
  bytes.assign(kRoom, '\0');
  PackedWriter writer(bytes);
  const uint64_t count = pack_dict_entries(dict, kMaxMetadataDepth, writer, scratch);
  if (count == 0) return nullptr;
  std::string head;
  packed_detail::write_varint(head, count);
  const size_t start = kRoom - head.size();
  std::memcpy(bytes.data() + start, head.data(), head.size());
  return MetadataRecord::make(std::string_view(bytes).substr(start));
}

PyRef json_value_to_py(const JsonValue& value) {
  using Type = JsonValue::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
    case Type::binary:
      return none();
    case Type::boolean:
      return new_bool(value.get<bool>());
    case Type::number_integer:
      return check_new(PyLong_FromLongLong(value.get<int64_t>()));
    case Type::number_unsigned:
      return new_int(value.get<uint64_t>());
    case Type::number_float:
      return new_float(value.get<double>());
    case Type::string:
      return new_str(value.get_ref<const std::string&>());
    case Type::array: {
      const auto& items = value.get_ref<const JsonValue::array_t&>();
      return new_list(items, json_value_to_py);
    }
    case Type::object:
      return metadata_to_py_dict(value.get_ref<const JsonValue::object_t&>());
  }
  return none();
}

PyRef packed_value_to_py(PackedValue value) {
  switch (value.kind()) {
    case PackedKind::Null:
      return none();
    case PackedKind::False:
      return new_bool(false);
    case PackedKind::True:
      return new_bool(true);
    case PackedKind::Unsigned:
      return new_int(value.as_unsigned());
    case PackedKind::Negative:
      return check_new(PyLong_FromLongLong(value.as_negative()));
    case PackedKind::Float:
      return new_float(value.as_float());
    case PackedKind::String:
      return new_str(value.as_string());
    case PackedKind::Array:
      return new_list(value.as_array(), packed_value_to_py);
    case PackedKind::Object:
      return packed_to_py_dict(value.as_object());
  }
  return none();
}

PyRef packed_to_py_dict(PackedObject metadata) {
  PyRef dict = check_new(PyDict_New());
  for (const PackedEntry entry : metadata) {
    PyRef key_object = new_str(entry.key);
    PyRef value_object = packed_value_to_py(entry.value);
    if (PyDict_SetItem(dict.get(), key_object.get(), value_object.get()) < 0) throw_python_error();
  }
  return dict;
}

PyRef metadata_to_py_dict(const Metadata& metadata) {
  PyRef dict = check_new(PyDict_New());
  for (const auto& [key, value] : metadata) {
    PyRef key_object = new_str(key);
    PyRef value_object = json_value_to_py(value);
    if (PyDict_SetItem(dict.get(), key_object.get(), value_object.get()) < 0) throw_python_error();
  }
  return dict;
}

}  // namespace quarndb::py
