// Random bytes from the operating system, for relationship identifiers and hash-map keys.
//
//   uint64_t key[2]; fill_random(key, sizeof key);
#pragma once

#include <cstddef>

namespace quarndb {

// fill_random fills `size` bytes at `out` from getrandom(2), retrying on interruption.
void fill_random(void* out, size_t size);

// fill_random_pooled is fill_random for many small requests (an identifier per relationship): the
// bytes come from the same source, drawn into a per-thread pool a few hundred at a time, since a
// system call per identifier cost more than the rest of storing a relationship. Bytes are handed
// out once; a forked child starts with an empty pool, so it never repeats its parent's bytes.
void fill_random_pooled(void* out, size_t size);

}  // namespace quarndb
