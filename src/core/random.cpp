#include "core/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quarndb {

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

namespace {

constexpr size_t kPoolBytes = 512;

struct RandomPool {
  unsigned char bytes[kPoolBytes];
  size_t used = kPoolBytes;  // starts empty
};

thread_local RandomPool pool;

// In a forked child only the forking thread lives on, and its pool is the parent's copy.
void empty_pool_after_fork() { pool.used = kPoolBytes; }

}  // namespace

void fill_random_pooled(void* out, size_t size) {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, empty_pool_after_fork); });
  if (size > kPoolBytes) return fill_random(out, size);
  if (kPoolBytes - pool.used < size) {
    fill_random(pool.bytes, kPoolBytes);
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes + pool.used, size);
  // Handed-out bytes do not stay behind in the pool.
  std::memset(pool.bytes + pool.used, 0, size);
  pool.used += size;
}

}  // namespace quarndb
