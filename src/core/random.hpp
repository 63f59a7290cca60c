// Random bytes from the operating system, for relationship identifiers and hash-map keys.
//
//   uint64_t key[2]; fill_random(key, sizeof key);
#pragma once

#include <cstddef>

namespace quarndb {

// fill_random fills `size` bytes at `out` from getrandom(2), retrying on interruption.
void fill_random(void* out, size_t size);

}  // namespace quarndb
