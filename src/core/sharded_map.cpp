#include "core/sharded_map.hpp"

#include <thread>

namespace quarndb {

size_t shard_count() {
  static const size_t count = [] {
    const size_t processors = std::thread::hardware_concurrency();
    if (processors == 0) return size_t{4};
    size_t n = 1;
    while (n < 4 * processors) n <<= 1;
    return n;
  }();
  return count;
}

}  // namespace quarndb
