// Many threads on one database at once: mixed vector, relationship, search and export operations.
// Built as an ordinary test, and run under ThreadSanitizer by `make test-tsan`. Each thread owns
// its own identifiers for writes (so it can tell exactly what it left behind) while its reads,
// walks and searches cross every thread's data.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <thread>

#include "core/auto_relationships/candidate.hpp"
#include "core/auto_relationships/config.hpp"
#include "core/database.hpp"
#include "detection_test_support.hpp"

namespace quarndb {
namespace {

constexpr int kThreads = 8;
constexpr int kOperationsPerThread = 100'000 / kThreads;
constexpr uint64_t kDimension = 8;

struct ThreadModel {
  std::set<std::string> vectors;
  std::set<std::pair<std::string, std::string>> relationships;
};

void run_thread(const QuarnDB& db, int t, ThreadModel& model) {
  std::mt19937 rng(1000 + t);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const auto embedding = [&] {
    std::vector<float> e(kDimension);
    for (float& x : e) x = unit(rng);
    return e;
  };
  const auto own_id = [&] { return "t" + std::to_string(t) + "-" + std::to_string(rng() % 64); };
  const auto any_id = [&] {
    return "t" + std::to_string(rng() % kThreads) + "-" + std::to_string(rng() % 64);
  };
  for (int op = 0; op < kOperationsPerThread; ++op) {
    switch (rng() % 10) {
      case 0:
      case 1: {
        const std::string id = own_id();
        const bool added = db.add_vector(id, embedding(), Metadata{{"t", t}}, true).has_value();
        ASSERT_EQ(added, !model.vectors.contains(id)) << id;
        if (added) model.vectors.insert(id);
        break;
      }
      case 2: {
        const std::string id = own_id();
        db.remove_vector(id);
        model.vectors.erase(id);
        break;
      }
      case 3: {
        const std::string id = any_id();
        if (auto v = db.vector_storage().get_vector(id)) {
          ASSERT_EQ(v->id, id);
        }
        (void)db.vector_storage().vector_exists(id);
        break;
      }
      case 4: {
        const std::string a = own_id(), b = own_id();
        const bool both = model.vectors.contains(a) && model.vectors.contains(b);
        const bool added =
            db.add_relationship(a, b, RelationshipType::Causal, 0.5f, std::nullopt).has_value();
        ASSERT_EQ(added, both && a != b && !model.relationships.contains({a, b})) << a << b;
        if (added) model.relationships.insert({a, b});
        break;
      }
      case 5: {
        const std::string a = own_id(), b = own_id();
        db.remove_relationship(a, b);
        model.relationships.erase({a, b});
        break;
      }
      case 6:
        (void)db.relationship_storage().get_relationships(any_id(), std::nullopt);
        (void)db.get_connected_vectors(any_id(), 3, std::nullopt);
        break;
      case 7: {
        SearchOptions options = SearchOptions::defaults(db.config());
        options.top_k = 5;
        auto hits = db.search(embedding(), options);
        ASSERT_TRUE(hits) << hits.error().message();
        break;
      }
      case 8:
        if (op % 50 == 0) (void)db.vector_storage().list_vector_ids();
        break;
      case 9:
        if (op % 200 == 0) (void)db.get_statistics();
        if (op % 1000 == 0) {
          ASSERT_TRUE(db.export_data());
        }
        break;
    }
  }
}

TEST(Stress, EightThreadsLeaveConsistentStores) {
  DatabaseConfig config = DatabaseConfig::from_dimension(kDimension);
  config.enable_logging = false;
  auto db = QuarnDB::with_config(config);
  std::vector<ThreadModel> models(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { run_thread(*db, t, models[t]); });
  }
  for (auto& th : threads) th.join();

  size_t vectors = 0, relationships = 0;
  for (const ThreadModel& m : models) {
    vectors += m.vectors.size();
    relationships += m.relationships.size();
    for (const auto& id : m.vectors) EXPECT_TRUE(db->vector_storage().vector_exists(id));
    for (const auto& [a, b] : m.relationships) {
      EXPECT_TRUE(db->relationship_storage().has_relationship(a, b));
    }
  }
  EXPECT_EQ(db->vector_storage().vector_count(), vectors);
  EXPECT_EQ(db->relationship_storage().relationship_count(), relationships);
  EXPECT_EQ(db->relationship_storage().all_relationships().size(), relationships);
  EXPECT_EQ(db->relationship_storage().check_invariants(), std::nullopt);
}

// Searches scan the shards' blocks while other threads add and remove vectors, so rows move into
// holes and blocks come and go under them. Embeddings of 1 024 floats put sixteen rows in a block.
// Every hit must be a whole vector scored exactly as cosine_similarity scores it.
TEST(Stress, SearchesRaceAddsAndRemovalsAcrossBlocks) {
  constexpr uint64_t kWide = 1024;
  DatabaseConfig config = DatabaseConfig::from_dimension(kWide);
  config.enable_logging = false;
  auto db = QuarnDB::with_config(config);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(3000 + t);
      std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
      std::vector<float> e(kWide);
      for (int op = 0; op < 600; ++op) {
        for (float& x : e) x = unit(rng);
        if (t % 2 == 0) {
          // An identifier always comes back with the same embedding, so a hit whose vector was
          // removed and added again between the scan and the copy still matches its score.
          const int n = static_cast<int>(rng() % 200);
          const std::string id = "t" + std::to_string(t) + "-" + std::to_string(n);
          if (rng() % 3 == 0) {
            db->remove_vector(id);
          } else {
            for (size_t i = 0; i < kWide; ++i) e[i] = std::sin(static_cast<float>(n * 31 + t + i));
            (void)db->add_vector(id, e, std::nullopt, false);
          }
          continue;
        }
        SearchOptions options = SearchOptions::defaults(db->config());
        options.top_k = 3;
        options.include_relationships = false;
        options.similarity_threshold = -1.0f;
        const auto hits = db->search(e, options);
        ASSERT_TRUE(hits) << hits.error().message();
        for (const SearchHit& hit : *hits) {
          ASSERT_EQ(hit.vector.embedding.size(), kWide);
          ASSERT_EQ(hit.similarity_score, cosine_similarity(hit.vector.embedding, e));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(db->vector_storage().list_vector_ids().size(), db->vector_storage().vector_count());
}

// Detection creates relationships between any threads' vectors while they are added and removed
// and while the engine is switched on and off; afterwards the stores must still agree with each
// other, and every vector a thread kept must be there.
TEST(Stress, DetectionWhileStoresChange) {
  DatabaseConfig config = DatabaseConfig::from_dimension(kDimension);
  config.enable_logging = false;
  auto db = QuarnDB::with_config(config);
  AutoRelationshipConfig detection;
  detection.enabled = true;
  detection.similarity_threshold = 0.5f;
  std::vector<std::set<std::string>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(2000 + t);
      std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
      for (int op = 0; op < 2'000; ++op) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(rng() % 32);
        const std::string any =
            "t" + std::to_string(rng() % kThreads) + "-" + std::to_string(rng() % 32);
        switch (rng() % 8) {
          case 0:
          case 1: {
            std::vector<float> e(kDimension);
            for (float& x : e) x = unit(rng);
            Metadata m{{"category", "c" + std::to_string(rng() % 3)},
                       {"tags", {"x" + std::to_string(rng() % 4)}},
                       {"timestamp", 1700000000 + static_cast<int64_t>(rng() % 100000)}};
            if (db->add_vector(id, e, m, true)) kept[t].insert(id);
            break;
          }
          case 2:
            db->remove_vector(id);
            kept[t].erase(id);
            break;
          case 3:
            if (rng() % 4 == 0) {
              db->enable_auto_relationships(detection);
            } else if (rng() % 4 == 0) {
              db->disable_auto_relationships();
            }
            break;
          case 4:
          case 5:
            ASSERT_TRUE(testing::succeeded_or_raced(db->detect_relationships(any)));
            break;
          case 6:
            if (op % 400 == 0) (void)db->batch_detect_relationships();
            break;
          case 7:
            db->remove_relationship(id, any);
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  size_t vectors = 0;
  for (const auto& ids : kept) vectors += ids.size();
  EXPECT_EQ(db->vector_storage().vector_count(), vectors);
  EXPECT_EQ(db->relationship_storage().relationship_count(),
            db->relationship_storage().all_relationships().size());
  EXPECT_EQ(db->relationship_storage().check_invariants(), std::nullopt);
}

}  // namespace
}  // namespace quarndb
