#include "core/sharded_map.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quarndb {
namespace {

// StringMap adds to ShardedMap, from its public members, the two helpers these tests read it with.
class StringMap : public ShardedMap<std::string, int> {
 public:
  // keys copies every key in iteration order.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for_each([&](const std::string& key, int) { out.push_back(key); });
    return out;
  }
  // write calls fn(int*) on the value under `key` (nullptr when absent), stores what it left there
  // and returns its result. Unlike a lock held across, take and re-insert is for one thread only.
  template <class Fn>
  bool write(const std::string& key, Fn fn) {
    std::optional<int> value = take(key);
    const bool result = fn(value ? &*value : nullptr);
    if (value) insert_or_assign(key, *value);
    return result;
  }
};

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
  StringMap map;
  for (int i = 0; i < 200; ++i) map.insert_if_absent("k" + std::to_string(i), i);
  const auto first = map.keys();
  EXPECT_EQ(first, map.keys());
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 200u);
}

TEST(ShardedMap, TakeAndWrite) {
  StringMap map;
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
