// An allocation-failure injector for the Python tests (tests/python/test_allocation_failures.py).
// Preloaded into a child interpreter (LD_PRELOAD, with PYTHONMALLOC=malloc so that the
// interpreter's own objects come from malloc too), it stands in front of glibc's allocator: once
// armed, it counts every allocation and makes the N-th one fail, alone or together with every
// later one until it is disarmed ("memory gone for good"). C++'s operator new reaches it through
// libstdc++'s malloc. Blocks come from glibc's own entry points, so glibc's free releases them.
// The test drives it through ctypes:
//
//   failing_malloc_arm(3, 0);      // the third allocation from now fails, later ones succeed
//   failing_malloc_arm(3, 1);      // the third and every later one fail
//   failing_malloc_arm(0, 0);      // count only
//   failing_malloc_disarm();       // allocations succeed again
//   failing_malloc_counted();      // allocations asked for since the last arm
//   failing_malloc_failed();       // of those, how many were made to fail
#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
// glibc's own allocator under its exported internal names; reaching it without dlsym keeps the
// injector from allocating while it looks the allocator up.
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* block, size_t size) noexcept;
void* __libc_memalign(size_t alignment, size_t size) noexcept;
void* __libc_valloc(size_t size) noexcept;
void* __libc_pvalloc(size_t size) noexcept;
}

namespace {

// Relaxed order is enough: the interpreter runs one thread at a time, and a thread that arms
// also makes the calls it wants to fail.
std::atomic<bool> armed{false};
std::atomic<bool> until_disarmed{false};
std::atomic<long> failing_at{0};
std::atomic<long> counted{0};
std::atomic<long> failed{0};

// refuse counts one allocation and tells whether it must fail; it allocates nothing itself.
bool refuse() {
  if (!armed.load(std::memory_order_relaxed)) return false;
  const long n = counted.fetch_add(1, std::memory_order_relaxed) + 1;
  const long target = failing_at.load(std::memory_order_relaxed);
  if (target == 0 || n < target) return false;
  if (n > target && !until_disarmed.load(std::memory_order_relaxed)) return false;
  failed.fetch_add(1, std::memory_order_relaxed);
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void failing_malloc_arm(long nth, int every_later) {
  armed.store(false, std::memory_order_relaxed);
  failing_at.store(nth, std::memory_order_relaxed);
  until_disarmed.store(every_later != 0, std::memory_order_relaxed);
  counted.store(0, std::memory_order_relaxed);
  failed.store(0, std::memory_order_relaxed);
  armed.store(true, std::memory_order_relaxed);
}

__attribute__((visibility("default"))) void failing_malloc_disarm() {
  armed.store(false, std::memory_order_relaxed);
}

__attribute__((visibility("default"))) long failing_malloc_counted() {
  return counted.load(std::memory_order_relaxed);
}

__attribute__((visibility("default"))) long failing_malloc_failed() {
  return failed.load(std::memory_order_relaxed);
}

__attribute__((visibility("default"))) void* malloc(size_t size) noexcept {
  return refuse() ? nullptr : __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) noexcept {
  return refuse() ? nullptr : __libc_calloc(count, size);
}

// realloc to size 0 frees the block: that is no allocation, and it never fails.
__attribute__((visibility("default"))) void* realloc(void* block, size_t size) noexcept {
  if (block != nullptr && size == 0) return __libc_realloc(block, size);
  return refuse() ? nullptr : __libc_realloc(block, size);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) noexcept {
  return refuse() ? nullptr : __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) noexcept {
  return refuse() ? nullptr : __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment,
                                                          size_t size) noexcept {
  if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  if (refuse()) return ENOMEM;
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

__attribute__((visibility("default"))) void* valloc(size_t size) noexcept {
  return refuse() ? nullptr : __libc_valloc(size);
}

__attribute__((visibility("default"))) void* pvalloc(size_t size) noexcept {
  return refuse() ? nullptr : __libc_pvalloc(size);
}

}  // extern "C"
