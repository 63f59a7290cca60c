// The usage examples in the core's header banners, as they are written there: a banner that stops
// compiling or saying what happens fails here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/auto_relationships/analyzers.hpp"
#include "core/auto_relationships/detection_rows.hpp"
#include "core/auto_relationships/detection_values.hpp"
#include "core/auto_relationships/engine.hpp"
#include "core/auto_relationships/key_index.hpp"
#include "core/auto_relationships/shard_keys.hpp"
#include "core/auto_relationships/store_proposals.hpp"
#include "core/clamp_unit.hpp"
#include "core/config.hpp"
#include "core/keyed_hash.hpp"
#include "core/locks.hpp"
#include "core/metadata_record.hpp"
#include "core/packed_metadata.hpp"
#include "core/records.hpp"
#include "core/relationship_storage.hpp"
#include "core/result.hpp"
#include "core/rfc3339.hpp"
#include "core/search_engine.hpp"
#include "core/vector_storage.hpp"

namespace quarndb {
namespace {

// result.hpp
Status add_pair(VectorStorage& store) {
  QDB_TRY(store.add_vector("a", {1.0f, 0.0f}, std::nullopt));  // returns its error, if any
  return store.add_vector("b", {0.0f, 1.0f}, std::nullopt);
}
DateTimeResult<int64_t> seconds_of(std::string_view text) {
  QDB_TRY_ASSIGN(const ParsedDateTime t, parse_rfc3339(text, Rfc3339Syntax::Strict));
  return t.utc_seconds.time_since_epoch().count();
}

TEST(HeaderExamples, ResultMacrosReturnTheFirstError) {
  VectorStorage store(std::make_shared<const DatabaseConfig>(DatabaseConfig::from_dimension(2)));
  EXPECT_TRUE(add_pair(store).has_value());
  const Status again = add_pair(store);  // "a" is there now: the first add fails and returns
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), CoreError::Kind::InvalidParameter);

  EXPECT_EQ(seconds_of("1970-01-02T00:00:00Z"), 86'400);
  EXPECT_EQ(seconds_of("1970-01-02"), std::unexpected(DateTimeError{DateTimeErrorKind::TooShort}));
}

// clamp_unit.hpp
TEST(HeaderExamples, ClampUnit) {
  static_assert(clamp_unit(1.5f) == 1.0f && clamp_unit(-2.0f) == 0.0f);
  EXPECT_TRUE(std::isnan(clamp_unit(NAN)));
  EXPECT_TRUE(std::signbit(clamp_unit(-0.0f)));
}

// rfc3339.hpp
TEST(HeaderExamples, Rfc3339RoundTrip) {
  DateTimeResult<ParsedDateTime> t =
      parse_rfc3339("2024-03-01 12:00:00 UTC", Rfc3339Syntax::Relaxed);
  EXPECT_EQ(format_rfc3339(*t->to_timestamp(), UtcDesignator::Z), "2024-03-01T12:00:00Z");
}

// keyed_hash.hpp
TEST(HeaderExamples, KeyedHashIsOwnToEachObject) {
  KeyedHash hash;
  const size_t h = hash(std::string_view("doc1"));
  EXPECT_EQ(h, hash(std::string("doc1")));
  EXPECT_NE(h, KeyedHash()(std::string_view("doc1")));  // 2^-64 chance of a false failure
}

// locks.hpp
struct Counter {
  mutable SharedMutex mutex;
  uint64_t count ABSL_GUARDED_BY(mutex) = 0;
  uint64_t read() const {
    ReadLock lock(mutex);
    return count;
  }
  void bump() {
    WriteLock lock(mutex);
    ++count;
  }
};

TEST(HeaderExamples, AnnotatedLocks) {
  Counter counter;
  counter.bump();
  counter.bump();
  EXPECT_EQ(counter.read(), 2u);
}

// search_engine.hpp
TEST(HeaderExamples, SearchEngineRanks) {
  auto vectors = std::make_shared<VectorStorage>(
      std::make_shared<const DatabaseConfig>(DatabaseConfig::from_dimension(2)));
  auto relationships = std::make_shared<RelationshipStorage>();
  ASSERT_TRUE(vectors->add_vector("a", {1.0f, 0.0f}, std::nullopt));
  const std::vector<float> query{1.0f, 0.0f};
  SearchEngine engine(vectors, relationships);
  Result<std::vector<RankedHit>> hits =
      engine.search_ranked(query, SearchOptions::defaults(vectors->config()));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
}

// detection_values.hpp, shard_keys.hpp
TEST(HeaderExamples, DetectionValuesAndShardKeys) {
  AutoRelationshipConfig config;
  const QuarnVector vector{
      "v", {1.0f}, Metadata{{"tags", JsonValue::array({"news", "art"})}}, {}, {}};
  std::vector<std::string_view> seen;
  const auto use = [&](std::string_view text) { seen.push_back(text); };
  const auto record = MetadataRecord::make(pack_metadata(vector.metadata));
  const DerivationSettings settings = DerivationSettings::of(config, {.metadata = true});
  const DetectionValues values = derive_detection_values(metadata_view(record.get()), settings);
  for (const TextKey& tag : values.tag_set(0)) use(tag.text());
  EXPECT_EQ(seen.size(), 2u);
}

TEST(HeaderExamples, ShardKeysFindRows) {
  const auto settings = std::make_shared<const DerivationSettings>(
      DerivationSettings::of(AutoRelationshipConfig(), {.metadata = true}));
  const Metadata metadata{{"tags", JsonValue::array({"news", "art"})}};
  const uint32_t row = 3;
  const Timestamp time{};
  std::vector<uint32_t> rows;
  const auto use = [&](uint32_t r) {
    rows.push_back(r);
    return true;
  };
  const auto record = MetadataRecord::make(pack_metadata(metadata));
  ShardKeys keys(settings);
  keys.add(row, derive_detection_values(metadata_view(record.get()), *settings), time);
  keys.rows_with(KeyRef::of(KeyKind::Tag, 0, "news"), [&](uint32_t r) { return use(r); });
  EXPECT_EQ(rows, std::vector<uint32_t>{3});
}

// key_index.hpp, detection_rows.hpp, store_proposals.hpp
TEST(HeaderExamples, KeyIndexRowsAndStoreDetection) {
  VectorStorage store(std::make_shared<const DatabaseConfig>(DatabaseConfig::from_dimension(1)));
  for (const char* name : {"doc1", "doc2"}) {
    ASSERT_TRUE(store.add_vector(name, {1.0f}, Metadata{{"category", "c"}}));
  }
  AutoRelationshipConfig config;
  config.enabled = true;
  config.algorithms = {AlgorithmType::Metadata};
  const AutoRelationshipEngine engine(config);
  const std::shared_ptr<const DerivationSettings>& settings = engine.derivation_settings();
  const std::string id = "doc2";
  const Metadata metadata{{"category", "c"}, {"tags", JsonValue::array({"x"})}};
  size_t shards_seen = 0;
  const auto use = [&](std::span<const ShardKeys* const> shards) {
    shards_seen = shards.size();
    return true;
  };

  KeyIndex keys(store.shard_count());
  keys.allow(settings);  // the installed engine's derivation settings
  Status s = keys.change(store.shard_of(id), [&](RowChanges* changes) {
    return store.update_metadata(id, metadata, changes);
  });
  keys.read(settings, store, [&](std::span<const ShardKeys* const> shards) { return use(shards); });
  ASSERT_TRUE(s);
  EXPECT_EQ(shards_seen, store.shard_count());

  const MetadataAnalyzer analyzer;
  const auto found = keys.read(settings, store, [&](std::span<const ShardKeys* const> shard_keys) {
    return store.read_all([&](std::span<const VectorShard::Rows> shards) {
      const DetectionRows rows(shards, shard_keys, [&](std::string_view key) {
        const VectorStorage::HashedId hashed = store.hashed(key);
        return DetectionRows::Located{store.shard_of(hashed), hashed.hash};
      });
      const Subject v = rows.subject_at(0, *settings);  // shard_keys: KeyIndex::read's
      return analyzer.analyze(v, rows, config);
    });
  });
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->size(), 1u);  // the other vector, by the category they share

  std::optional<Result<std::vector<RelationshipCandidate>>> proposed =
      propose_in_store(store, keys, engine, store.hashed("doc1"));  // nothing: replaced
  ASSERT_TRUE(proposed && *proposed);
  EXPECT_EQ((*proposed)->size(), 1u);
  keys.allow(nullptr);
  EXPECT_FALSE(propose_in_store(store, keys, engine, store.hashed("doc1")).has_value());
}

}  // namespace
}  // namespace quarndb
