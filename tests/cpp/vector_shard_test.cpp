#include "core/vector_shard.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace quarndb {
namespace {

// 4 095 floats and the norm are 16 KiB, so a block holds four rows and the test crosses many
// block boundaries.
constexpr size_t kDimension = 4095;
constexpr size_t kRowsPerBlock = 4;

std::vector<float> embedding_of(int n) {
  std::vector<float> e(kDimension);
  for (size_t i = 0; i < kDimension; ++i) e[i] = static_cast<float>(n) + static_cast<float>(i);
  return e;
}

VectorRow row_of(const std::string& id, int n) {
  VectorRow row;
  row.id = id;
  row.metadata = MetadataRecord::make(pack_metadata(Metadata{{"n", n}}));
  return row;
}

// check compares the shard with the model: every vector readable with its own embedding and
// metadata, one visit each, rows dense in as few blocks as they need.
void check(const VectorShard& shard, const std::map<std::string, int>& model) {
  ASSERT_EQ(shard.size(), model.size());
  for (const auto& [id, n] : model) {
    shard.read_hashed(id, shard.hash_of(id), [&](const StoredVector* v) {
      ASSERT_NE(v, nullptr) << id;
      EXPECT_EQ(v->id(), id);
      EXPECT_EQ(v->norm(), static_cast<float>(n));
      EXPECT_EQ(v->to_record().metadata.at("n"), n);
      const std::vector<float> expected = embedding_of(n);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), v->embedding().begin(),
                             v->embedding().end()))
          << id;
    });
  }
  std::map<std::string, int> visited;
  shard.for_each([&](const StoredVector& v) { visited[v.id()] += 1; });
  for (const auto& [id, count] : visited) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(visited.size(), model.size());
  size_t blocks = 0, rows = 0;
  shard.for_each_block([&](const BlockView& block) {
    EXPECT_EQ(block.dimension, kDimension);
    EXPECT_FALSE(block.rows.empty());
    for (size_t i = 0; i < block.rows.size(); ++i) {
      const int n = model.at(block.rows[i].id);
      EXPECT_EQ(block.norms[i], static_cast<float>(n));
      EXPECT_EQ(block.embeddings[i * kDimension + 1], static_cast<float>(n + 1));
    }
    ++blocks;
    rows += block.rows.size();
  });
  EXPECT_EQ(rows, model.size());
  EXPECT_EQ(blocks, (model.size() + kRowsPerBlock - 1) / kRowsPerBlock);
}

TEST(VectorShard, RemovalsKeepRowsDenseAndEveryVectorIntact) {
  BlockArena arena;
  VectorShard shard(arena);
  std::map<std::string, int> model;
  std::mt19937 rng(7);
  int next = 0;
  for (int step = 0; step < 400; ++step) {
    const std::string id = "v" + std::to_string(rng() % 40);
    if (rng() % 3 != 0) {
      const int n = next++;
      const bool stored =
          shard.insert_if_absent(row_of(id, n), embedding_of(n), static_cast<float>(n));
      ASSERT_EQ(stored, !model.contains(id)) << id;
      if (stored) model[id] = n;
    } else {
      ASSERT_EQ(shard.erase_hashed(id, shard.hash_of(id)), model.erase(id) == 1) << id;
    }
    if (step % 20 == 0) check(shard, model);
  }
  check(shard, model);
  for (auto it = model.begin(); it != model.end();) {
    ASSERT_TRUE(shard.erase_hashed(it->first, shard.hash_of(it->first)));
    it = model.erase(it);
    check(shard, model);
  }
  EXPECT_FALSE(shard.erase_hashed("v0", shard.hash_of("v0")));
}

TEST(VectorShard, ReplacedMetadataIsSeenByTheNextRead) {
  BlockArena arena;
  VectorShard shard(arena);
  ASSERT_TRUE(shard.insert_if_absent(row_of("a", 1), embedding_of(1), 1.0f));
  const Timestamp later = now();
  ASSERT_TRUE(shard.replace_metadata(
      "a", MetadataRecord::make(pack_metadata(Metadata{{"n", 2}})), later));
  EXPECT_FALSE(shard.replace_metadata("b", nullptr, later));
  shard.read_hashed("a", shard.hash_of("a"), [&](const StoredVector* v) {
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->to_record().metadata.at("n"), 2);
    EXPECT_EQ(v->updated_at(), later);
  });
  ASSERT_TRUE(shard.replace_metadata("a", nullptr, later));
  shard.read_hashed("a", shard.hash_of("a"),
                    [&](const StoredVector* v) { EXPECT_TRUE(v->metadata_packed().empty()); });
}

}  // namespace
}  // namespace quarndb
