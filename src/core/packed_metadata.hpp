// Packed metadata: a metadata map as one byte string, read in place. A stored vector or
// relationship keeps its metadata this way, so that a record costs about what its content does (no
// tree node per key, no heap block per text) and a reader walks a few cache lines instead of a
// tree.
//
//   const std::string bytes = pack_metadata(metadata);
//   for (const PackedEntry entry : PackedObject::of(bytes)) use(entry.key, entry.value.kind());
//
// Layout (all counts and sizes unsigned LEB128 varints):
//   object body: entry count, then per entry its key (size, bytes) and its value, keys in the
//                order of the map it was packed from (byte-wise sorted, as Metadata orders them).
//   value:       one kind byte (PackedKind), then
//                Unsigned: the value; Negative: -(value + 1); Float: the 8 bytes of the double;
//                String: size, bytes; Array: body size, element count, elements;
//                Object: body size, object body. Null, False and True carry nothing more.
// The body sizes let a reader step over a container without walking it. A whole metadata map is
// one object body. The kinds keep apart exactly what JSON values keep apart: a non-negative and a
// negative integer, a float (any double bit pattern, -0.0 included), a text, a boolean, null.
//
// A view (PackedValue, PackedArray, PackedObject) points into bytes it does not own; it is valid
// as long as they are. Views are only ever made of bytes pack_* produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace quarndb {

enum class PackedKind : uint8_t {
  Null,
  False,
  True,
  Unsigned,
  Negative,
  Float,
  String,
  Array,
  Object
};

namespace packed_detail {

inline uint64_t read_varint(const char*& p) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t byte = static_cast<uint8_t>(*p++);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

inline void write_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

}  // namespace packed_detail

class PackedArray;
class PackedObject;

// PackedValue is a view of one packed value.
class PackedValue {
 public:
  explicit PackedValue(const char* at) : at_(at) {}

  PackedKind kind() const { return static_cast<PackedKind>(*at_); }
  bool as_bool() const { return kind() == PackedKind::True; }
  // as_unsigned is an Unsigned value; as_negative a Negative one.
  uint64_t as_unsigned() const {
    const char* p = at_ + 1;
    return packed_detail::read_varint(p);
  }
  int64_t as_negative() const {
    const char* p = at_ + 1;
    return -1 - static_cast<int64_t>(packed_detail::read_varint(p));
  }
  double as_float() const {
    double value;
    std::memcpy(&value, at_ + 1, sizeof value);
    return value;
  }
  std::string_view as_string() const {
    const char* p = at_ + 1;
    const uint64_t size = packed_detail::read_varint(p);
    return {p, static_cast<size_t>(size)};
  }
  PackedArray as_array() const;
  PackedObject as_object() const;

  // end is the first byte after the value.
  const char* end() const;

 private:
  const char* at_;
};

// PackedEntry is one key and its value.
struct PackedEntry {
  std::string_view key;
  PackedValue value;
};

namespace packed_detail {

// An array's items are values; an object's are entries, each a key in front of its value.
inline PackedValue read_item(const char* at, PackedValue*) { return PackedValue(at); }
inline PackedEntry read_item(const char* at, PackedEntry*) {
  const uint64_t size = read_varint(at);
  return {{at, static_cast<size_t>(size)}, PackedValue(at + size)};
}
inline const char* item_end(PackedValue value) { return value.end(); }
inline const char* item_end(const PackedEntry& entry) { return entry.value.end(); }

// Items is a view of the `size` packed items from `first` on, walked forward.
template <class Item>
class Items {
 public:
  class iterator {
   public:
    iterator(const char* at, uint64_t left) : at_(at), left_(left) {}
    Item operator*() const { return read_item(at_, static_cast<Item*>(nullptr)); }
    iterator& operator++() {
      at_ = item_end(**this);
      --left_;
      return *this;
    }
    bool operator==(const iterator& other) const { return left_ == other.left_; }

   private:
    const char* at_;
    uint64_t left_;
  };

  Items(const char* first, uint64_t size) : first_(first), size_(size) {}
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() const { return {first_, size_}; }
  iterator end() const { return {nullptr, 0}; }

 protected:
  const char* first_;
  uint64_t size_;
};

}  // namespace packed_detail

// PackedArray is a view of a packed array's elements.
class PackedArray : public packed_detail::Items<PackedValue> {
 public:
  using Items::Items;
};

// PackedObject is a view of a packed object body: a metadata map, or an object inside one.
class PackedObject : public packed_detail::Items<PackedEntry> {
 public:
  using Items::Items;

  // of views a whole packed map; empty bytes are the empty map.
  static PackedObject of(std::string_view bytes) {
    if (bytes.empty()) return PackedObject(nullptr, 0);
    const char* p = bytes.data();
    const uint64_t size = packed_detail::read_varint(p);
    return PackedObject(p, size);
  }

  // find_raw is where the value of `key` starts, null when absent; find sets `value` to it and
  // says whether there is one. The keys are sorted, so the walk stops at the first key past it.
  const char* find_raw(std::string_view key) const;
  bool find(std::string_view key, PackedValue& value) const {
    const char* at = find_raw(key);
    if (at == nullptr) return false;
    value = PackedValue(at);
    return true;
  }
};

inline PackedArray PackedValue::as_array() const {
  const char* p = at_ + 1;
  packed_detail::read_varint(p);  // body size
  const uint64_t count = packed_detail::read_varint(p);
  return PackedArray(p, count);
}

inline PackedObject PackedValue::as_object() const {
  const char* p = at_ + 1;
  packed_detail::read_varint(p);  // body size
  const uint64_t count = packed_detail::read_varint(p);
  return PackedObject(p, count);
}

// PackedWriter appends packed values to a byte string. A container is opened, its content
// written, then closed: closing puts its body size in front of the body.
class PackedWriter {
 public:
  explicit PackedWriter(std::string& out) : out_(out) {}

  void null() { out_.push_back(static_cast<char>(PackedKind::Null)); }
  void boolean(bool value) {
    out_.push_back(static_cast<char>(value ? PackedKind::True : PackedKind::False));
  }
  void unsigned_integer(uint64_t value) {
    out_.push_back(static_cast<char>(PackedKind::Unsigned));
    packed_detail::write_varint(out_, value);
  }
  // integer writes a non-negative value as Unsigned, a negative one as Negative.
  void integer(int64_t value) {
    if (value >= 0) return unsigned_integer(static_cast<uint64_t>(value));
    out_.push_back(static_cast<char>(PackedKind::Negative));
    packed_detail::write_varint(out_, static_cast<uint64_t>(-1 - value));
  }
  void floating(double value) {
    out_.push_back(static_cast<char>(PackedKind::Float));
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out_.append(bytes, sizeof value);
  }
  void string(std::string_view text) {
    out_.push_back(static_cast<char>(PackedKind::String));
    text_bytes(text);
  }
  // key writes an object entry's key; its value follows.
  void key(std::string_view text) { text_bytes(text); }

  // open starts an Array or an Object and returns where its body starts; close puts the count of
  // its elements or entries and its body size in front of the body.
  size_t open(PackedKind kind) {
    out_.push_back(static_cast<char>(kind));
    return out_.size();
  }
  void close(size_t body_start, uint64_t count);

  std::string& bytes() { return out_; }

 private:
  void text_bytes(std::string_view text) {
    packed_detail::write_varint(out_, text.size());
    out_.append(text);
  }

  std::string& out_;
};

// pack_metadata is the packed form of a metadata map; the empty map packs to no bytes.
std::string pack_metadata(const Metadata& metadata);
// pack_json_value appends one value.
void pack_json_value(PackedWriter& writer, const JsonValue& value);

// unpack_metadata and unpack_value build the tree back, kinds and order as they were packed.
Metadata unpack_metadata(PackedObject object);
JsonValue unpack_value(PackedValue value);

}  // namespace quarndb
