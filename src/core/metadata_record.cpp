#include "core/metadata_record.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace quarndb {
namespace {

// TailRequest is what the next TailAllocator allocation adds: `tail` bytes after the block
// std::allocate_shared asks for, whose start it then sets. It is per thread, and set just before
// the one call that allocates, so the allocator itself holds nothing and the shared block keeps
// no copy of it. It lives in the static thread-local block, made with the thread: in a module
// loaded by dlopen a dynamic one is allocated at the thread's first access, and glibc ends the
// process when that allocation fails.
struct TailRequest {
  size_t tail = 0;
  char* start = nullptr;
};
[[gnu::tls_model("initial-exec")]] thread_local TailRequest tail_request;

template <class T>
struct TailAllocator {
  using value_type = T;

  TailAllocator() = default;
  template <class U>
  TailAllocator(const TailAllocator<U>&) {}

  T* allocate(size_t n) {
    char* block = static_cast<char*>(::operator new(n * sizeof(T) + tail_request.tail));
    tail_request.start = block + n * sizeof(T);
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, size_t) { ::operator delete(p); }

  template <class U>
  bool operator==(const TailAllocator<U>&) const {
    return true;
  }
};

}  // namespace

std::shared_ptr<const MetadataRecord> MetadataRecord::make(std::string_view packed) {
  if (packed.empty()) return nullptr;
  tail_request = TailRequest{packed.size(), nullptr};
  // The allocator sets the tail's start before the record is constructed, and the constructor
  // reads it through the reference.
  return std::allocate_shared<MetadataRecord>(TailAllocator<MetadataRecord>(), Key{},
                                              std::as_const(tail_request.start), packed);
}

MetadataRecord::MetadataRecord(Key, char* const& bytes, std::string_view packed)
    : data_(bytes), size_(packed.size()) {
  if (!packed.empty()) std::memcpy(bytes, packed.data(), packed.size());
}

std::shared_ptr<const MetadataRecord> stored_record(Metadata& metadata) {
  const TreeRelease release(&metadata);
  return MetadataRecord::make(pack_metadata(metadata));
}

}  // namespace quarndb
