// Random bytes from the operating system, for relationship identifiers and hash-map keys.
//
//   uint64_t key[2]; fill_random(key, sizeof key);
//   unsigned char uuid[16]; fill_random_batched(uuid, sizeof uuid);
#pragma once

#include <cstddef>

namespace quarndb {

// fill_random fills `size` bytes at `out` from getrandom(2), retrying on interruption.
void fill_random(void* out, size_t size);

// fill_random_batched fills `size` bytes at `out` with the same operating-system randomness, read
// ahead a few kilobytes at a time per thread, so many small requests (an identifier per stored
// relationship) cost one system call between them. Bytes read ahead are handed out once; a child
// process never receives bytes its parent read ahead before fork().
void fill_random_batched(void* out, size_t size);

}  // namespace quarndb
