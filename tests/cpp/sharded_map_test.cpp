#include "core/sharded_map.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace quarndb {
namespace {

TEST(ShardedMap, ShardCountIsPowerOfTwoAtLeastFourPerProcessor) {
  const size_t n = shard_count();
  EXPECT_EQ(n & (n - 1), 0u);
  const size_t processors = std::thread::hardware_concurrency();
  EXPECT_GE(n, processors == 0 ? 4 : 4 * processors);
  EXPECT_LT(n / 2, processors == 0 ? 4 : 4 * processors);
}

TEST(ShardedMap, KeysCompareByteForByte) {
  ShardedMap<std::string, int> map;
  EXPECT_TRUE(map.insert_if_absent("A", 1));
  EXPECT_TRUE(map.insert_if_absent("a", 2));
  // "é" precomposed and decomposed are different byte strings, so different keys.
  EXPECT_TRUE(map.insert_if_absent("\xC3\xA9", 3));
  EXPECT_TRUE(map.insert_if_absent("e\xCC\x81", 4));
  EXPECT_TRUE(map.insert_if_absent(std::string("x\0y", 3), 5));
  EXPECT_TRUE(map.insert_if_absent("x", 6));
  EXPECT_FALSE(map.insert_if_absent("a", 7));
  EXPECT_EQ(map.size(), 6u);
  EXPECT_EQ(map.get("a"), 2);
  EXPECT_EQ(map.get(std::string_view("x\0y", 3)), 5);
}

TEST(ShardedMap, PairKeysKeepBoundaries) {
  ShardedMap<std::pair<std::string, std::string>, int> map;
  EXPECT_TRUE(map.insert_if_absent({"ab", "c"}, 1));
  EXPECT_TRUE(map.insert_if_absent({"a", "bc"}, 2));
  EXPECT_EQ(map.get(std::pair<std::string, std::string>{"ab", "c"}), 1);
  EXPECT_EQ(map.get(std::pair<std::string, std::string>{"a", "bc"}), 2);
}

TEST(ShardedMap, IterationOrderStableForUnchangedMap) {
  ShardedMap<std::string, int> map;
  for (int i = 0; i < 200; ++i) map.insert_if_absent("k" + std::to_string(i), i);
  const auto first = map.keys();
  EXPECT_EQ(first, map.keys());
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 200u);
}

TEST(ShardedMap, TakeAndWrite) {
  ShardedMap<std::string, int> map;
  map.insert_if_absent("a", 1);
  EXPECT_TRUE(map.write("a", [](int* v) { return v && (*v = 10, true); }));
  EXPECT_FALSE(map.write("b", [](int* v) { return v != nullptr; }));
  EXPECT_EQ(map.take("a"), 10);
  EXPECT_EQ(map.take("a"), std::nullopt);
  EXPECT_EQ(map.size(), 0u);
}

// Removals, by take or by erase, give the tables' room back once they are mostly empty, and every
// entry left keeps its value.
TEST(ShardedMap, TablesShrinkAsTheyEmpty) {
  constexpr int kKeys = 100000;
  ShardedMap<std::string, int> map;
  for (int i = 0; i < kKeys; ++i) map.insert_if_absent("k" + std::to_string(i), i);
  const size_t full = map.capacity();
  ASSERT_GE(full, size_t{kKeys});
  for (int i = 0; i < kKeys - 100; ++i) {
    const std::string key = "k" + std::to_string(i);
    if (i % 2 == 0) {
      ASSERT_EQ(map.take(key), i);
    } else {
      ASSERT_TRUE(map.erase(key));
    }
  }
  EXPECT_EQ(map.size(), 100u);
  // Each shard's table is at most about eight times its entries, or small.
  EXPECT_LE(map.capacity(), 8 * 100 + 64 * shard_count());
  EXPECT_LT(map.capacity(), full / 50);
  for (int i = kKeys - 100; i < kKeys; ++i) EXPECT_EQ(map.get("k" + std::to_string(i)), i);
}

}  // namespace
}  // namespace quarndb
