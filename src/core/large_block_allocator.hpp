// LargeBlockAllocator: an allocator for the arrays that grow with a store (the relationship
// graph's records, its index tables). Blocks of at least kMapFrom bytes are mapped from the system
// on their own and unmapped when freed, so the buffers a growing array leaves behind go back at
// once. From the C library's heap they would stay resident: once a large block is freed, malloc
// raises its mapping threshold and serves the next ones from the heap, where the freed buffers of
// every growth piled up to about 40 % of a relationship store's memory. Smaller blocks come from
// operator new as usual.
//
//   std::vector<int, LargeBlockAllocator<int>> v;  // v.reserve(1 << 20) maps its buffer
//
// Thread safety: stateless; every member may be called from any thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace quarndb {

template <class T>
class LargeBlockAllocator {
 public:
  using value_type = T;
  // kMapFrom is where mapping starts: below it the heap's leftovers stay small, and a mapping's
  // system calls cost little beside the bytes it holds.
  static constexpr size_t kMapFrom = size_t{64} << 10;

  LargeBlockAllocator() noexcept = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}  // NOLINT: rebinding converts

  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n > max_size()) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) return static_cast<T*>(::operator new(bytes));
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* block, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) {
      ::operator delete(block);
    } else {
      munmap(block, bytes);
    }
  }

  static constexpr size_t max_size() noexcept { return size_t(-1) / 2 / sizeof(T); }

  friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator&) noexcept {
    return true;
  }
};

}  // namespace quarndb
