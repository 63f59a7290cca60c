#include "core/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/per_thread.hpp"

namespace quarndb {
namespace {

// fork_generation counts the forks this process went through as a child, so a thread's read-ahead
// made before a fork is never handed out in both processes.
std::atomic<uint64_t> fork_generation{0};

void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// ReadAhead is one thread's unused randomness.
struct ReadAhead {
  static constexpr size_t kSize = 4096;
  unsigned char bytes[kSize];
  size_t used = kSize;
  uint64_t generation = 0;
};

}  // namespace

void fill_random(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without randomness neither identifiers nor hash seeds can be made safely; Linux has had
      // getrandom since 3.17, so this only happens on a broken system.
      std::abort();
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void fill_random_batched(void* out, size_t size) {
  static const bool registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  static PerThread<ReadAhead> per_thread;
  ReadAhead* const kept = registered && size <= ReadAhead::kSize / 4 ? per_thread.get() : nullptr;
  if (kept == nullptr) {
    fill_random(out, size);
    return;
  }
  ReadAhead& ahead = *kept;
  const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (ahead.generation != generation) {
    ahead.used = ReadAhead::kSize;
    ahead.generation = generation;
  }
  if (ReadAhead::kSize - ahead.used < size) {
    fill_random(ahead.bytes, ReadAhead::kSize);
    ahead.used = 0;
  }
  std::memcpy(out, ahead.bytes + ahead.used, size);
  // Bytes handed out are not kept around.
  std::memset(ahead.bytes + ahead.used, 0, size);
  ahead.used += size;
}

}  // namespace quarndb
