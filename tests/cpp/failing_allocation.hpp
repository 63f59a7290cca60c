// A replaced global operator new whose chosen allocation fails, for the tests of what an operation
// leaves behind when memory runs out. Include it in exactly one file of a test binary: it defines
// the replacements.
//
//   allocations_until_failure = 3;  // the third allocation on this thread throws std::bad_alloc
//   failure_persists = true;        // and so does every later one ("memory gone for good")
//   run();
//   disarm_failures();
#pragma once

#include <cstdlib>
#include <new>

// GCC sees the library's `delete` free memory the replaced `new` took from malloc, and cannot tell
// the two replacements below belong together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// The allocations made on this thread, and the one that fails: counted down while armed, 0 when
// disarmed.
thread_local long allocations_made = 0;
thread_local long allocations_until_failure = 0;
// Whether the allocations after the one that failed fail too, and whether they do now.
thread_local bool failure_persists = false;
thread_local bool memory_gone = false;

[[maybe_unused]] void disarm_failures() {
  allocations_until_failure = 0;
  failure_persists = false;
  memory_gone = false;
}

void* allocate(std::size_t size) {
  ++allocations_made;
  if (memory_gone) throw std::bad_alloc();
  if (allocations_until_failure > 0 && --allocations_until_failure == 0) {
    memory_gone = failure_persists;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every replaceable form without an alignment, so that no block crosses between two allocators.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
