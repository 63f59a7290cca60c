// MetadataRecord: one stored version of a vector's or a relationship's metadata, packed
// (core/packed_metadata.hpp) and held with its bytes in one allocation together with its reference
// count.
//
//   std::shared_ptr<const MetadataRecord> record = MetadataRecord::make(pack_metadata(metadata));
//   for (const PackedEntry entry : record->view()) use(entry.key, entry.value);
//
// Thread safety: a record never changes once made (a replacement makes a new record), so every
// snapshot shares it by reference count and reads it from any thread. Views of its bytes are valid
// as long as the record is.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/packed_metadata.hpp"
#include "core/records.hpp"

namespace quarndb {

class MetadataRecord {
  struct Key {};

 public:
  // make copies packed bytes into a new record: the count, the record and the bytes in one heap
  // block, so a record costs one allocation and frees in one. Empty bytes (the empty map) make no
  // record: a row holds null then. Throws std::bad_alloc before anything is made.
  static std::shared_ptr<const MetadataRecord> make(std::string_view packed);
  MetadataRecord(Key, char* const& bytes, std::string_view packed);
  MetadataRecord(const MetadataRecord&) = delete;
  MetadataRecord& operator=(const MetadataRecord&) = delete;

  // view reads the metadata in place.
  PackedObject view() const { return PackedObject::of(bytes()); }
  std::string_view bytes() const { return {data_, size_}; }
  // values builds the map back.
  Metadata values() const { return unpack_metadata(view()); }

 private:
  const char* data_;
  uint64_t size_;
};

// stored_record packs a caller's metadata into its stored record (null for the empty map), and
// releases the tree on the way out, also when memory runs out (release_tree), so that destroying
// it later allocates nothing.
std::shared_ptr<const MetadataRecord> stored_record(Metadata& metadata);

// metadata_view reads a row's metadata, null being the empty map.
inline PackedObject metadata_view(const MetadataRecord* record) {
  return record != nullptr ? record->view() : PackedObject(nullptr, 0);
}

}  // namespace quarndb
