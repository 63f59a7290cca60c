#include "core/packed_metadata.hpp"

namespace quarndb {

using packed_detail::read_varint;
using packed_detail::write_varint;

const char* PackedValue::end() const {
  const char* p = at_ + 1;
  switch (kind()) {
    case PackedKind::Null:
    case PackedKind::False:
    case PackedKind::True:
      return p;
    case PackedKind::Unsigned:
    case PackedKind::Negative:
      read_varint(p);
      return p;
    case PackedKind::Float:
      return p + sizeof(double);
    case PackedKind::String:
    case PackedKind::Array:
    case PackedKind::Object: {
      const uint64_t size = read_varint(p);
      return p + size;
    }
  }
  return p;
}

const char* PackedObject::find_raw(std::string_view key) const {
  for (iterator it = begin(); it != end(); ++it) {
    const PackedEntry entry = *it;
    // Byte-wise, as the map the keys were packed from ordered them.
    const int order = entry.key.compare(key);
    if (order == 0) return entry.key.data() + entry.key.size();  // the value follows its key
    if (order > 0) return nullptr;
  }
  return nullptr;
}

void PackedWriter::close(size_t body_start, uint64_t count) {
  std::string prefix;
  write_varint(prefix, count);
  const uint64_t body_size = prefix.size() + (out_.size() - body_start);
  std::string head;
  write_varint(head, body_size);
  head += prefix;
  out_.insert(body_start, head);
}

void pack_json_value(PackedWriter& writer, const JsonValue& value) {
  using Type = JsonValue::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
    case Type::binary:
      return writer.null();
    case Type::boolean:
      return writer.boolean(value.get<bool>());
    case Type::number_integer:
      return writer.integer(value.get<int64_t>());
    case Type::number_unsigned:
      return writer.unsigned_integer(value.get<uint64_t>());
    case Type::number_float:
      return writer.floating(value.get<double>());
    case Type::string:
      return writer.string(value.get_ref<const std::string&>());
    case Type::array: {
      const auto& items = value.get_ref<const JsonValue::array_t&>();
      const size_t body = writer.open(PackedKind::Array);
      for (const JsonValue& item : items) pack_json_value(writer, item);
      return writer.close(body, items.size());
    }
    case Type::object: {
      const auto& entries = value.get_ref<const JsonValue::object_t&>();
      const size_t body = writer.open(PackedKind::Object);
      for (const auto& [key, item] : entries) {
        writer.key(key);
        pack_json_value(writer, item);
      }
      return writer.close(body, entries.size());
    }
  }
}

std::string pack_metadata(const Metadata& metadata) {
  std::string bytes;
  if (metadata.empty()) return bytes;
  write_varint(bytes, metadata.size());
  PackedWriter writer(bytes);
  for (const auto& [key, value] : metadata) {
    writer.key(key);
    pack_json_value(writer, value);
  }
  return bytes;
}

Metadata unpack_metadata(PackedObject object) {
  Metadata metadata;
  // The entries come in the map's own order: each goes in at the end.
  for (const PackedEntry entry : object) {
    metadata.emplace_hint(metadata.end(), std::string(entry.key), unpack_value(entry.value));
  }
  return metadata;
}

JsonValue unpack_value(PackedValue value) {
  switch (value.kind()) {
    case PackedKind::Null:
      return nullptr;
    case PackedKind::False:
      return false;
    case PackedKind::True:
      return true;
    case PackedKind::Unsigned:
      return value.as_unsigned();
    case PackedKind::Negative:
      return value.as_negative();
    case PackedKind::Float:
      return value.as_float();
    case PackedKind::String:
      return std::string(value.as_string());
    case PackedKind::Array: {
      JsonValue array = JsonValue::array();
      const PackedArray items = value.as_array();
      array.get_ref<JsonValue::array_t&>().reserve(items.size());
      for (const PackedValue item : items) array.push_back(unpack_value(item));
      return array;
    }
    case PackedKind::Object:
      return unpack_metadata(value.as_object());
  }
  return nullptr;
}

}  // namespace quarndb
