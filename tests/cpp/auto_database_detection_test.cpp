#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "core/auto_relationships/engine.hpp"
#include "core/database.hpp"
#include "core/logging/log.hpp"
#include "detection_test_support.hpp"

namespace quarndb {
namespace {

using testing::config_with;
using testing::pairs;

using logging::Level;
using A = AlgorithmType;

constexpr const char* kDb = "quarndb::core::database";

struct Line {
  Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};

void PrintTo(const Line& line, std::ostream* os) {
  *os << "{" << static_cast<int>(line.level) << ", \"" << line.message << "\"}";
}

// HookedCapture is this binary's log sink: it keeps the database's lines and can run a hook on
// every record, outside its own lock, so a test can act in the middle of an operation.
class HookedCapture final : public logging::RecordSink {
 public:
  static HookedCapture& installed() {
    static HookedCapture* capture = [] {
      auto sink = std::make_unique<HookedCapture>();
      HookedCapture* raw = sink.get();
      if (!logging::install_sink(std::move(sink), static_cast<int>(Level::Trace))) std::abort();
      return raw;
    }();
    return *capture;
  }

  void log(const logging::Record& r) override {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mutex_);
      if (r.target == kDb) lines_.push_back({r.level, std::string(r.message)});
      hook = hook_;
    }
    if (hook) hook(r.message);
  }

  std::vector<Line> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  void set_hook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
  std::function<void(std::string_view)> hook_;
};

// detection_lines drops the lines the facade writes for adding vectors and relationships.
std::vector<Line> detection_lines(std::vector<Line> lines) {
  std::erase_if(lines, [](const Line& l) {
    return l.message.starts_with("Adding ") || l.message.starts_with("Added ");
  });
  return lines;
}

class DetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DatabaseConfig config;
    config.dimension = 2;
    config.enable_logging = false;  // this binary's sink is the process's logger
    db_ = QuarnDB::with_config(config);
    HookedCapture::installed().take();
  }
  void TearDown() override { HookedCapture::installed().set_hook(nullptr); }

  void add(const std::string& id, JsonValue metadata, std::vector<float> embedding = {1, 0}) {
    ASSERT_TRUE(db_->add_vector(id, embedding, metadata.get<Metadata>(), false));
  }
  std::vector<Line> lines() { return detection_lines(HookedCapture::installed().take()); }

  std::shared_ptr<QuarnDB> db_;
};

TEST_F(DetectionTest, WithoutAnEngineDetectionIsAnInvalidOperation) {
  add("a", JsonValue::object());
  EXPECT_FALSE(db_->is_auto_relationships_enabled());
  EXPECT_EQ(db_->auto_relationship_config(), std::nullopt);
  for (const char* id : {"a", "missing"}) {
    EXPECT_EQ(db_->detect_relationships(id).error().message(),
              "Invalid operation: detect_relationships - Auto-relationship detection is not "
              "enabled");
  }
  EXPECT_EQ(db_->batch_detect_relationships().error().message(),
            "Invalid operation: batch_detect_relationships - Auto-relationship detection is not "
            "enabled");
  EXPECT_TRUE(lines().empty());

  db_->enable_auto_relationships(config_with({A::Metadata}));
  lines();
  EXPECT_EQ(db_->detect_relationships("missing").error().message(), "Vector not found: missing");
  EXPECT_TRUE(lines().empty());
}

TEST_F(DetectionTest, EnableDisableAndQueries) {
  add("a", {{"type", "k"}});
  add("b", {{"type", "k"}});
  // The default configuration installs an engine that proposes nothing.
  db_->enable_auto_relationships(AutoRelationshipConfig{});
  EXPECT_TRUE(db_->is_auto_relationships_enabled());
  EXPECT_EQ(db_->auto_relationship_config()->algorithms.size(), 3u);
  EXPECT_TRUE(db_->detect_relationships("a")->empty());
  EXPECT_EQ(lines(),
            (std::vector<Line>{
                {Level::Info, "Auto-relationship detection enabled"},
                {Level::Info, "Auto-relationship detection for vector a: 0 relationships created"},
            }));

  // Enabling again replaces the engine; disabling keeps what detection created.
  db_->enable_auto_relationships(config_with({A::Metadata}));
  EXPECT_TRUE(db_->auto_relationship_config()->enabled);
  EXPECT_EQ(db_->detect_relationships("a")->size(), 1u);
  db_->disable_auto_relationships();
  db_->disable_auto_relationships();
  EXPECT_FALSE(db_->is_auto_relationships_enabled());
  EXPECT_EQ(db_->auto_relationship_config(), std::nullopt);
  EXPECT_TRUE(db_->relationship_storage().has_relationship("a", "b"));
  const auto tail = lines();
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(std::vector<Line>(tail.end() - 2, tail.end()),
            (std::vector<Line>{{Level::Info, "Auto-relationship detection disabled"},
                               {Level::Info, "Auto-relationship detection disabled"}}));
}

TEST_F(DetectionTest, StoresNewPairsInEngineOrderAndSkipsRelatedOnes) {
  add("a", {{"parent", "p"}, {"type", "k"}});
  add("p", JsonValue::object());
  add("b", {{"type", "k"}});
  add("c", {{"type", "k"}});
  add("only", JsonValue::object());
  // a -> c exists already in the same direction; b -> a only in the reverse one.
  ASSERT_TRUE(db_->add_relationship("a", "c", RelationshipType::Causal, 0.1f, std::nullopt));
  ASSERT_TRUE(db_->add_relationship("b", "a", RelationshipType::Causal, 0.1f, std::nullopt));
  db_->enable_auto_relationships(config_with({A::Metadata}));
  lines();

  const auto created = db_->detect_relationships("a");
  ASSERT_TRUE(created);
  EXPECT_EQ(pairs(*created), (std::vector<std::string>{"p>a", "a>b"}));
  EXPECT_EQ((*created)[0].algorithm, A::Metadata);
  EXPECT_EQ((*created)[0].confidence, 0.95f);
  EXPECT_EQ((*created)[0].score, 0.736f);
  EXPECT_EQ(lines(),
            (std::vector<Line>{
                {Level::Debug, "Auto-created relationship: p -> a (hierarchical)"},
                {Level::Debug, "Auto-created relationship: a -> b (hierarchical)"},
                {Level::Info, "Auto-relationship detection for vector a: 2 relationships created"},
            }));
  const auto stored = db_->relationship_storage().get_relationships("p", std::nullopt);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].relationship_type, RelationshipType::Hierarchical);
  EXPECT_EQ(stored[0].strength, 0.9f);
  EXPECT_EQ(db_->relationship_storage().get_relationships("a", std::nullopt).size(), 2u);

  // A second run finds only pairs that are related now: nothing is returned or logged for them.
  EXPECT_TRUE(db_->detect_relationships("a")->empty());
  EXPECT_EQ(lines(),
            (std::vector<Line>{
                {Level::Info, "Auto-relationship detection for vector a: 0 relationships created"},
            }));
  // The only vector without any match gets an empty run.
  EXPECT_TRUE(db_->detect_relationships("only")->empty());
}

TEST_F(DetectionTest, FailedCreationsAreLoggedAndLeftOut) {
  add("a", {{"type", "k"}});
  add("b", {{"type", "k"}});
  add("c", JsonValue::object());
  // A NaN strength factor gives temporal candidates a NaN strength with a valid confidence: the
  // store rejects them, while the metadata candidate for the same pair a -> b came first.
  AutoRelationshipConfig config = config_with({A::Metadata, A::Temporal});
  config.temporal_config.strength_factor = std::numeric_limits<float>::quiet_NaN();
  db_->enable_auto_relationships(config);
  lines();

  const auto created = db_->detect_relationships("a");
  ASSERT_TRUE(created);
  EXPECT_EQ(pairs(*created), (std::vector<std::string>{"a>b"}));
  const std::string failure =
      "Failed to create auto-relationship a -> c: Validation error: Invalid relationship "
      "strength: NaN (must be between 0.0 and 1.0)";
  EXPECT_EQ(lines(),
            (std::vector<Line>{
                {Level::Debug, "Auto-created relationship: a -> b (hierarchical)"},
                {Level::Warn, failure},
                {Level::Info, "Auto-relationship detection for vector a: 1 relationships created"},
            }));

  // The batch writes the same warn lines and no line per created relationship.
  const auto batch = db_->batch_detect_relationships();
  ASSERT_TRUE(batch);
  EXPECT_EQ(pairs(*batch), (std::vector<std::string>{"b>a"}));
  size_t warnings = 0;
  for (const Line& line : lines()) {
    EXPECT_FALSE(line.message.starts_with("Auto-created")) << line.message;
    if (line.level == Level::Warn) {
      ++warnings;
      EXPECT_TRUE(line.message.starts_with("Failed to create auto-relationship ")) << line.message;
    }
  }
  // a -> b is related and b -> a is created; a -> c, b -> c, c -> a and c -> b fail.
  EXPECT_EQ(warnings, 4u);
}

TEST_F(DetectionTest, BatchStoresEveryNewPairOnce) {
  db_->enable_auto_relationships(config_with({A::Metadata}));
  EXPECT_TRUE(db_->batch_detect_relationships()->empty());
  EXPECT_EQ(
      lines().back(),
      (Line{Level::Info, "Batch auto-relationship detection completed: 0 relationships created"}));
  for (const char* id : {"a", "b", "c"}) add(id, {{"type", "k"}});
  const auto created = db_->batch_detect_relationships();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->size(), 6u);
  EXPECT_EQ(db_->get_statistics().relationship_count, 6u);
  EXPECT_EQ(lines(), (std::vector<Line>{{Level::Info,
                                         "Batch auto-relationship detection completed: 6 "
                                         "relationships created"}}));
  EXPECT_TRUE(db_->batch_detect_relationships()->empty());
}

TEST_F(DetectionTest, AddingAVectorRunsDetectionWhenAskedAndKeepsTheVectorOnFailure) {
  db_->enable_auto_relationships(config_with({A::Metadata}));
  ASSERT_TRUE(db_->add_vector("a", std::vector<float>{1, 0}, Metadata{{"type", "k"}}, true));
  ASSERT_TRUE(db_->add_vector("b", std::vector<float>{1, 0}, Metadata{{"type", "k"}}, true));
  ASSERT_TRUE(db_->add_vector("c", std::vector<float>{1, 0}, Metadata{{"type", "k"}}, false));
  EXPECT_TRUE(db_->relationship_storage().has_relationship("b", "a"));
  EXPECT_FALSE(db_->relationship_storage().has_relationship("a", "b"));
  EXPECT_FALSE(db_->relationship_storage().has_relationship("c", "a"));
  EXPECT_EQ(lines(),
            (std::vector<Line>{
                {Level::Info, "Auto-relationship detection enabled"},
                {Level::Info, "Auto-relationship detection for vector a: 0 relationships created"},
                {Level::Debug, "Auto-created relationship: b -> a (hierarchical)"},
                {Level::Info, "Auto-relationship detection for vector b: 1 relationships created"},
            }));

  // The vector disappears between its add and its detection: the add still succeeds.
  bool fired = false;
  HookedCapture::installed().set_hook([&](std::string_view message) {
    if (!fired && message == "Added vector: d (total: 4)") {
      fired = true;
      db_->remove_vector("d");
    }
  });
  EXPECT_TRUE(db_->add_vector("d", std::vector<float>{1, 0}, Metadata{{"type", "k"}}, true));
  EXPECT_TRUE(fired);
  const auto tail = lines();
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(
      tail.back(),
      (Line{Level::Warn, "Failed to detect auto-relationships for vector d: Vector not found: d"}));
}

TEST_F(DetectionTest, EngineSwapsDuringDetectionNeverCrash) {
  for (int i = 0; i < 20; ++i) add("v" + std::to_string(i), {{"type", "k"}});
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    for (int i = 0; i < 200; ++i) {
      db_->enable_auto_relationships(config_with({A::Metadata, A::Similarity, A::Temporal}));
      db_->disable_auto_relationships();
    }
    stop = true;
  });
  std::vector<std::thread> detectors;
  for (int t = 0; t < 3; ++t) {
    detectors.emplace_back([&, t] {
      while (!stop) {
        auto result = t == 0 ? db_->batch_detect_relationships()
                             : db_->detect_relationships("v" + std::to_string(t));
        if (!result) {
          EXPECT_EQ(result.error().kind(), CoreError::Kind::InvalidOperation);
        }
      }
    });
  }
  toggler.join();
  for (auto& d : detectors) d.join();
  EXPECT_LE(db_->get_statistics().relationship_count, 20u * 19u);
}

// A stored version keeps what detection derived from its metadata; replacing the metadata, or
// running under other settings, must never let a run read the old values.
TEST_F(DetectionTest, NextRunSeesReplacedMetadataAndNewSettings) {
  add("a", {{"category", "x"}});
  add("b", {{"category", "y"}});
  AutoRelationshipConfig config = config_with({A::Metadata});
  db_->enable_auto_relationships(config);
  // Values for both stored versions are derived and kept here.
  ASSERT_TRUE(db_->detect_relationships("b"));
  EXPECT_FALSE(db_->relationship_storage().has_relationship("b", "a"));

  ASSERT_TRUE(db_->update_vector_metadata("a", Metadata{{"category", "y"}}));
  auto created = db_->detect_relationships("b");
  ASSERT_TRUE(created);
  EXPECT_EQ(pairs(*created), (std::vector<std::string>{"b>a"}));

  // Under settings that read another key, the values kept for "category" must not be reused.
  add("c", {{"kind", "y"}, {"category", "z"}});
  config.metadata_config.category_fields = {"kind"};
  db_->enable_auto_relationships(config);
  created = db_->detect_relationships("c");
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->empty());  // nobody else has a "kind"
  ASSERT_TRUE(db_->update_vector_metadata("b", Metadata{{"kind", "y"}}));
  created = db_->detect_relationships("c");
  ASSERT_TRUE(created);
  EXPECT_EQ(pairs(*created), (std::vector<std::string>{"c>b"}));
  lines();
}

// candidate_set lists candidates order-free, with every field that must agree.
std::vector<std::string> candidate_set(const std::vector<RelationshipCandidate>& candidates) {
  std::vector<std::string> out;
  for (const RelationshipCandidate& c : candidates) {
    out.push_back(fmt::format("{}>{} {} {} {} {} {}", c.source_id, c.target_id,
                              to_string(c.relationship_type), std::bit_cast<uint32_t>(c.strength),
                              std::bit_cast<uint32_t>(c.confidence),
                              std::bit_cast<uint32_t>(c.score), to_string(c.algorithm)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Detection from the store (snapshots sharing stored metadata, values kept between runs, dot
// products computed in place) must propose exactly what the engine proposes over copies of the
// same vectors, for one vector and for a batch. No cut applies (the similarity analyzer examines
// every other) and no vector names another, so the visiting order cannot change which candidates
// survive.
TEST(DetectionFromTheStore, ProposesWhatTheEngineProposesOverCopies) {
  HookedCapture::installed().take();
  AutoRelationshipConfig config;
  config.enabled = true;
  config.similarity_threshold = 0.3f;
  config.max_relationships_per_vector = 100'000;
  config.algorithms = {A::Similarity, A::Metadata, A::Temporal, A::Hierarchical};
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<QuarnVector> vectors;
  for (int i = 0; i < 60; ++i) {
    QuarnVector v;
    v.id = "v" + std::to_string(i);
    v.embedding.resize(8);
    for (float& x : v.embedding) x = normal(rng);
    if (i % 7 != 0) {  // some vectors have no metadata at all
      v.metadata = JsonValue{{"category", "c" + std::to_string(rng() % 4)},
                             {"tags",
                              {"t" + std::to_string(rng() % 5),
                               "a-longer-tag-than-sixteen-bytes-" + std::to_string(rng() % 3)}},
                             {"timestamp",
                              fmt::format("2024-03-{:02}T{:02}:00:00Z", 1 + rng() % 3, rng() % 24)},
                             {"category_path", "root/" + std::to_string(rng() % 3)}}
                       .get<Metadata>();
    }
    vectors.push_back(std::move(v));
  }
  const auto fresh_db = [&] {
    DatabaseConfig db_config;
    db_config.dimension = 8;
    db_config.auto_normalize = false;
    db_config.enable_logging = false;
    auto db = QuarnDB::with_config(db_config);
    for (const QuarnVector& v : vectors) {
      EXPECT_TRUE(db->add_vector(v.id, v.embedding, v.metadata, false));
    }
    db->enable_auto_relationships(config);
    return db;
  };
  auto db = fresh_db();
  // The reference: the engine over copies of the stored vectors (normalised, with their times).
  VectorMap copies;
  db->vector_storage().for_each_vector(
      [&](const StoredVector& v) { copies.emplace(v.id(), v.to_record()); });
  const AutoRelationshipEngine engine(config);

  // Each vector on a store without relationships, so every proposal is created and returned;
  // the same store is run twice, the second time from the values kept by the first.
  for (int round = 0; round < 2; ++round) {
    for (const QuarnVector& v : vectors) {
      VectorMap others = copies;
      others.erase(v.id);
      const auto expected = engine.analyze_vector(copies.at(v.id), others, config);
      auto created = db->detect_relationships(v.id);
      ASSERT_TRUE(created) << created.error().message();
      EXPECT_EQ(candidate_set(*created), candidate_set(expected)) << v.id;
      for (const RelationshipCandidate& c : *created) {
        db->remove_relationship(c.source_id, c.target_id);
      }
    }
  }
  const auto batch = fresh_db()->batch_detect_relationships();
  ASSERT_TRUE(batch);
  EXPECT_EQ(candidate_set(*batch), candidate_set(engine.analyze_batch(copies, config)));
  HookedCapture::installed().take();
}

}  // namespace
}  // namespace quarndb

namespace quarndb {
namespace {

// Detection for one vector reads only the embeddings the similarity analyzer looks at (the first
// max_analysis_candidates others); it must still examine exactly that many, with their real
// embeddings.
TEST(DetectionCopies, SimilarityExaminesTheConfiguredNumberWithRealEmbeddings) {
  HookedCapture::installed().take();
  DatabaseConfig db_config;
  db_config.dimension = 4;
  db_config.enable_logging = false;
  auto db = QuarnDB::with_config(db_config);
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  for (int i = 0; i < 200; ++i) {
    std::vector<float> e(4);
    for (float& x : e) x = normal(rng);
    ASSERT_TRUE(db->add_vector("v" + std::to_string(i), e, Metadata{}, false));
  }
  AutoRelationshipConfig config;
  config.enabled = true;
  config.similarity_threshold = -1.0f;  // every examined vector is proposed
  config.min_confidence = 0.0f;
  config.max_analysis_candidates = 25;
  config.max_relationships_per_vector = 1000;
  config.algorithms = {A::Similarity};
  db->enable_auto_relationships(config);
  for (const char* id : {"v0", "v17", "v123"}) {
    const QuarnVector vector = *db->vector_storage().get_vector(id);
    auto created = db->detect_relationships(id);
    ASSERT_TRUE(created) << created.error().message();
    ASSERT_EQ(created->size(), 25u) << id;
    for (const RelationshipCandidate& c : *created) {
      const QuarnVector other = *db->vector_storage().get_vector(c.target_id);
      EXPECT_NEAR(c.strength,
                  std::clamp(cosine_similarity(vector.embedding, other.embedding), 0.0f, 1.0f),
                  1e-6f)
          << c.target_id;
    }
  }
  HookedCapture::installed().take();
}

}  // namespace
}  // namespace quarndb
