#include "core/block_arena.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace quarndb {
namespace {

// Blocks come first one by one, then out of shared chunks; released ones are reused. Every block
// handed out must be aligned, whole and apart from every other, whatever the order of releases
// (AddressSanitizer checks the accesses).
TEST(BlockArena, BlocksStayAlignedAndApartThroughReleasesAndReuse) {
  constexpr size_t kBytes = 64704;  // 42 rows of 384 floats and a norm, rounded up to 64
  BlockArena arena;
  std::mt19937 rng(1);
  std::vector<std::pair<float*, uint32_t>> live;
  uint32_t stamp = 0;
  const auto check_all = [&] {
    std::vector<uintptr_t> starts;
    for (const auto& [block, mark] : live) {
      ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
      uint32_t first, last;
      std::memcpy(&first, block, sizeof first);
      std::memcpy(&last, reinterpret_cast<char*>(block) + kBytes - sizeof last, sizeof last);
      ASSERT_EQ(first, mark);
      ASSERT_EQ(last, mark);
      starts.push_back(reinterpret_cast<uintptr_t>(block));
    }
    std::sort(starts.begin(), starts.end());
    for (size_t i = 1; i < starts.size(); ++i) ASSERT_GE(starts[i] - starts[i - 1], kBytes);
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 150; ++i) {
      float* block = arena.allocate(kBytes);
      const uint32_t mark = ++stamp;
      std::memcpy(block, &mark, sizeof mark);
      std::memcpy(reinterpret_cast<char*>(block) + kBytes - sizeof mark, &mark, sizeof mark);
      live.emplace_back(block, mark);
    }
    check_all();
    std::shuffle(live.begin(), live.end(), rng);
    for (int i = 0; i < 120; ++i) {
      arena.release(live.back().first);
      live.pop_back();
    }
    check_all();
  }
  for (const auto& [block, mark] : live) arena.release(block);
}

}  // namespace
}  // namespace quarndb
