#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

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

}  // namespace quarndb
