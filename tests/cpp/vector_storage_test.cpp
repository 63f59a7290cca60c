#include "core/vector_storage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "log_capture.hpp"

namespace quarndb {
namespace {

using logging::Level;
using testing::CapturedRecord;
using testing::LogCapture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr const char* kTarget = "quarndb::core::storage";

std::shared_ptr<const DatabaseConfig> config_with(std::optional<uint64_t> dimension,
                                                  bool auto_dimension, bool auto_normalize = true) {
  DatabaseConfig c;
  c.dimension = dimension;
  c.auto_dimension = auto_dimension;
  c.auto_normalize = auto_normalize;
  return std::make_shared<const DatabaseConfig>(c);
}

std::string add_error(VectorStorage& store, std::string id, std::vector<float> embedding) {
  Status s = store.add_vector(std::move(id), std::move(embedding), std::nullopt);
  return s ? "" : s.error().message();
}

class VectorStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::installed().take(); }
};

TEST_F(VectorStorageTest, AddChecksRunInOrder) {
  VectorStorage store(config_with(3, false));
  ASSERT_EQ(add_error(store, "a", {1, 0, 0}), "");
  struct Case {
    std::string id;
    std::vector<float> embedding;
    std::string expected;
  };
  const Case cases[] = {
      {"", {}, "Validation error: Empty vector ID"},
      {"x\ny", {}, "Validation error: Invalid vector ID: x\ny (contains invalid characters)"},
      {"b", {}, "Validation error: Empty embedding vector"},
      {"b",
       {1.0f, kNaN, kInf},
       "Validation error: Invalid search parameter: Embedding contains non-finite value: NaN"},
      {"b",
       {kInf, kNaN},
       "Validation error: Invalid search parameter: Embedding contains non-finite value: inf"},
      {"b",
       {-kInf},
       "Validation error: Invalid search parameter: Embedding contains non-finite value: -inf"},
      // Non-finite is checked before the length.
      {"b",
       {1, 2, 3, kNaN},
       "Validation error: Invalid search parameter: Embedding contains non-finite value: NaN"},
      {"b", {1, 2, 3, 4}, "Validation error: Dimension mismatch: expected 3, got 4"},
      // The length is checked before the duplicate.
      {"a", {1, 2}, "Validation error: Dimension mismatch: expected 3, got 2"},
      {"a", {0, 1, 0}, "Invalid parameter: vector_id = Vector with ID 'a' already exists"},
  };
  const QuarnVector before = *store.get_vector("a");
  for (const Case& c : cases) EXPECT_EQ(add_error(store, c.id, c.embedding), c.expected);
  const QuarnVector after = *store.get_vector("a");
  EXPECT_EQ(after.embedding, before.embedding);
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_EQ(after.updated_at, before.updated_at);
  EXPECT_EQ(store.vector_count(), 1u);
}

TEST_F(VectorStorageTest, AutoDimensionSettlesOnceAndNeverClears) {
  VectorStorage store(config_with(std::nullopt, true));
  EXPECT_EQ(store.dimension(), std::nullopt);
  ASSERT_EQ(add_error(store, "a", {1, 2, 3, 4}), "");
  EXPECT_EQ(store.dimension(), 4u);
  EXPECT_EQ(add_error(store, "b", {1, 2, 3}),
            "Validation error: Dimension mismatch: expected 4, got 3");
  EXPECT_TRUE(store.remove_vector("a"));
  EXPECT_EQ(store.dimension(), 4u);
  EXPECT_EQ(add_error(store, "c", {1, 2, 3}),
            "Validation error: Dimension mismatch: expected 4, got 3");
  const auto records = LogCapture::installed().take();
  EXPECT_EQ(records.front(), (CapturedRecord{Level::Info, kTarget, "Auto-detected dimension: 4"}));
}

TEST_F(VectorStorageTest, DimensionUnsetAndAutoOffRejectsEveryAdd) {
  VectorStorage store(config_with(std::nullopt, false));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(add_error(store, "a", {1, 2}),
              "Invalid parameter: dimension = not set and auto-detection disabled");
  }
  EXPECT_EQ(store.dimension(), std::nullopt);
}

TEST_F(VectorStorageTest, ConfiguredDimensionZeroRejectsEveryAdd) {
  VectorStorage store(config_with(0, true));
  EXPECT_EQ(add_error(store, "a", {}), "Validation error: Empty embedding vector");
  EXPECT_EQ(add_error(store, "a", {1}), "Validation error: Dimension mismatch: expected 0, got 1");
  EXPECT_EQ(store.vector_count(), 0u);
}

TEST_F(VectorStorageTest, NormalisesOnlyWhenConfigured) {
  VectorStorage on(config_with(2, false, true));
  VectorStorage off(config_with(2, false, false));
  ASSERT_TRUE(on.add_vector("a", {3, 4}, std::nullopt));
  ASSERT_TRUE(on.add_vector("z", {0, 0}, std::nullopt));
  ASSERT_TRUE(off.add_vector("a", {3, 4}, std::nullopt));
  EXPECT_EQ(on.get_vector("a")->embedding, (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(on.get_vector("z")->embedding, (std::vector<float>{0, 0}));
  EXPECT_EQ(off.get_vector("a")->embedding, (std::vector<float>{3, 4}));
}

TEST_F(VectorStorageTest, ReadsAreCopiesAndUpdateReplacesMetadata) {
  VectorStorage store(config_with(2, false));
  ASSERT_TRUE(store.add_vector("a", {1, 0}, Metadata{{"x", 1}, {"y", "two"}}));
  const QuarnVector copy = *store.get_vector("a");
  EXPECT_EQ(copy.created_at, copy.updated_at);
  ASSERT_TRUE(store.update_metadata("a", Metadata{{"z", true}}));
  const QuarnVector updated = *store.get_vector("a");
  EXPECT_EQ(copy.metadata, (Metadata{{"x", 1}, {"y", "two"}}));
  EXPECT_EQ(updated.metadata, (Metadata{{"z", true}}));
  EXPECT_GE(updated.updated_at, copy.updated_at);
  EXPECT_EQ(updated.created_at, copy.created_at);
  EXPECT_EQ(updated.embedding, copy.embedding);
  ASSERT_TRUE(store.update_metadata("a", Metadata{}));
  EXPECT_TRUE(store.get_vector("a")->metadata.empty());

  const auto log = LogCapture::installed().take();
  EXPECT_EQ(log.back(), (CapturedRecord{Level::Debug, kTarget, "Updated metadata for vector: a"}));
}

TEST_F(VectorStorageTest, MissingIdentifiersFindNothing) {
  VectorStorage store(config_with(2, false));
  EXPECT_EQ(store.update_metadata("nope", {}).error().message(), "Vector not found: nope");
  EXPECT_EQ(store.update_metadata("", {}).error().message(), "Vector not found: ");
  EXPECT_EQ(store.get_vector(""), std::nullopt);
  EXPECT_FALSE(store.vector_exists(""));
  EXPECT_FALSE(store.remove_vector("nope"));
  EXPECT_TRUE(store.list_vector_ids().empty());
  EXPECT_TRUE(LogCapture::installed().take().empty());
}

TEST_F(VectorStorageTest, AddListRemoveWithLogLines) {
  VectorStorage store(config_with(2, false));
  for (const char* id : {"a", "A", "b"}) ASSERT_TRUE(store.add_vector(id, {1, 0}, std::nullopt));
  const auto ids = store.list_vector_ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"a", "A", "b"}));
  EXPECT_EQ(ids, store.list_vector_ids());
  EXPECT_TRUE(store.remove_vector("a"));
  EXPECT_FALSE(store.remove_vector("a"));
  EXPECT_TRUE(store.vector_exists("A"));
  EXPECT_EQ(store.vector_count(), 2u);
  const auto log = LogCapture::installed().take();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], (CapturedRecord{Level::Debug, kTarget, "Added vector with ID: a"}));
  EXPECT_EQ(log[3], (CapturedRecord{Level::Debug, kTarget, "Removed vector: a"}));
}

TEST_F(VectorStorageTest, EightThreadsOnDistinctIdentifiers) {
  VectorStorage store(config_with(std::nullopt, true));
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + ":" + std::to_string(i);
        ASSERT_TRUE(store.add_vector(id, {float(t), float(i), 1}, Metadata{{"i", i}}));
        auto copy = store.get_vector(id);
        ASSERT_TRUE(copy.has_value());
        ASSERT_EQ(copy->metadata.at("i"), i);
        if (i % 3 == 0) {
          ASSERT_TRUE(store.remove_vector(id));
        }
        if (i % 100 == 0) (void)store.list_vector_ids();
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto ids = store.list_vector_ids();
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      if (i % 3 != 0) expected.insert(std::to_string(t) + ":" + std::to_string(i));
    }
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected);
  EXPECT_EQ(store.vector_count(), expected.size());
  EXPECT_EQ(store.dimension(), 3u);
}

TEST_F(VectorStorageTest, RacingFirstAddsSettleOneDimension) {
  VectorStorage store(config_with(std::nullopt, true));
  std::vector<std::thread> threads;
  std::atomic<int> successes{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> e(2 + t % 2, 1.0f);
      if (store.add_vector("v" + std::to_string(t), e, std::nullopt)) ++successes;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(successes.load(), 4);
  EXPECT_EQ(store.vector_count(), 4u);
}

// The store has a power of two of shards, at least four per processor (four when the count is
// unknown) and fewer than twice that; identifiers compare byte for byte (precomposed and
// decomposed "é" are two vectors), and an unchanged store lists them in one order every time.
TEST_F(VectorStorageTest, ShardsAndIdentifiers) {
  VectorStorage store(config_with(1, false));
  const size_t n = store.shard_count();
  EXPECT_EQ(n & (n - 1), 0u);
  const size_t processors = std::thread::hardware_concurrency();
  const size_t least = processors == 0 ? 4 : 4 * processors;
  EXPECT_GE(n, least);
  EXPECT_LT(n / 2, least);

  for (const char* id : {"A", "a", "\xC3\xA9", "e\xCC\x81", "x", "x\ty"}) {
    ASSERT_TRUE(store.add_vector(id, {1.0f}, std::nullopt)) << id;
  }
  EXPECT_FALSE(store.add_vector("a", {1.0f}, std::nullopt));
  EXPECT_TRUE(store.vector_exists("x\ty"));
  EXPECT_FALSE(store.vector_exists("x\t"));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store.add_vector("k" + std::to_string(i), {1.0f}, {}));
  const std::vector<std::string> first = store.list_vector_ids();
  EXPECT_EQ(first, store.list_vector_ids());
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 206u);
}

}  // namespace
}  // namespace quarndb
