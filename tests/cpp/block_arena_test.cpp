#include "core/block_arena.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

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

// Whatever the slot, a mapping leaves at most a sixteenth of itself unused, and a slot above half a
// chunk is mapped on its own, rounded up to whole pages.
TEST(BlockArena, MappingsLeaveLittleOfThemselvesUnused) {
  constexpr size_t kChunk = size_t{2} << 20;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t slot = 64; slot <= 3 * kChunk; slot += 64) {
    const size_t mapping = BlockArena::mapping_bytes(slot);
    ASSERT_GE(mapping, slot);
    ASSERT_LE(mapping % slot, mapping / 16) << "slot " << slot;
    if (slot > kChunk / 2) {
      ASSERT_EQ(mapping, (slot + page - 1) / page * page) << "slot " << slot;
    }
  }
}

// Blocks mapped on their own, below and above a huge page, are whole, aligned, apart, and given
// back whatever the order (AddressSanitizer and the kernel check the accesses).
TEST(BlockArena, BlocksOfTheirOwnAreWholeAndApart) {
  for (const size_t bytes : {size_t{1048640}, size_t{1200064}, size_t{4194368}}) {
    BlockArena arena;
    std::vector<float*> blocks;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 6; ++i) {
        float* block = arena.allocate(bytes);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
        std::memset(block, 0x5a, bytes);
        blocks.push_back(block);
      }
      std::vector<float*> sorted = blocks;
      std::sort(sorted.begin(), sorted.end());
      for (size_t i = 1; i < sorted.size(); ++i) {
        ASSERT_GE(reinterpret_cast<char*>(sorted[i]) - reinterpret_cast<char*>(sorted[i - 1]),
                  static_cast<ptrdiff_t>(bytes));
      }
      for (int i = 0; i < 4; ++i) {
        arena.release(blocks[static_cast<size_t>(i) * blocks.size() / 4]);
        blocks.erase(blocks.begin() + static_cast<ptrdiff_t>(i * blocks.size() / 4));
      }
    }
    for (float* block : blocks) arena.release(block);
  }
}

// A caller naming its previous block gets the slot right after it while that slot is free, also
// when others allocate in between: a new place keeps the run behind it for its caller, and a block
// whose successor is taken starts a new run.
TEST(BlockArena, BlocksFollowTheirCallersPreviousBlock) {
  constexpr size_t kBytes = 64 * 1024;  // 32 to a chunk
  BlockArena arena;
  std::vector<float*> blocks;
  const auto allocate = [&](const float* after, size_t run) {
    blocks.push_back(arena.allocate(kBytes, after, run));
    return blocks.back();
  };
  const auto distance = [](const float* from, const float* to) {
    return reinterpret_cast<const char*>(to) - reinterpret_cast<const char*>(from);
  };
  for (int i = 0; i < 40; ++i) allocate(nullptr, 1);  // past the blocks allocated one by one
  float* a = allocate(nullptr, 4);
  float* b = allocate(nullptr, 4);
  EXPECT_EQ(distance(a, b), 4 * static_cast<ptrdiff_t>(kBytes));
  float* next = a;
  for (int i = 0; i < 3; ++i) {
    float* other = allocate(nullptr, 1);
    EXPECT_GT(distance(b, other), 0);  // never inside a run kept for a or b
    float* following = allocate(next, 4);
    EXPECT_EQ(distance(next, following), static_cast<ptrdiff_t>(kBytes));
    next = following;
  }
  float* moved = allocate(next, 4);  // b's block follows a's run
  EXPECT_NE(distance(next, moved), static_cast<ptrdiff_t>(kBytes));
  arena.release(next);
  blocks.erase(std::find(blocks.begin(), blocks.end(), next));
  EXPECT_EQ(allocate(next - kBytes / sizeof(float), 1), next);
  for (float* block : blocks) arena.release(block);
}

// An arena whose only blocks went back (a store whose first vector failed to be stored) serves
// blocks of another length whole: the emptied mapping kept as a spare had the old length and is
// not taken as a chunk of the new one (AddressSanitizer and the kernel check the accesses).
TEST(BlockArena, BlocksOfAnotherLengthAfterEveryBlockWentBack) {
  constexpr size_t kOwnPages = 1200064;  // a block mapped on its own, kept as the spare
  constexpr size_t kBytes = 64 * 1024;   // 32 to a chunk
  BlockArena arena;
  arena.release(arena.allocate(kOwnPages));
  std::vector<float*> blocks;
  for (int i = 0; i < 70; ++i) {  // past the blocks allocated one by one, over two chunks
    float* block = arena.allocate(kBytes);
    std::memset(block, i, kBytes);
    blocks.push_back(block);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(blocks[i]);
    ASSERT_EQ(bytes[0], i);
    ASSERT_EQ(bytes[kBytes - 1], i);
  }
  for (float* block : blocks) arena.release(block);
}

}  // namespace
}  // namespace quarndb
