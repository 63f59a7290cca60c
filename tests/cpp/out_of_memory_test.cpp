// An operation that fails because an allocation fails leaves the database exactly as it was, and
// the database goes on working once memory is back. Each operation below is run with its first,
// second, third... allocation failing until one run gets through, once with only that allocation
// failing and once with every later one failing too (memory gone for good); after every failed run
// the database must read as before the call (counts, lookups, lists, walks, the export document,
// whether detection is on and with which settings), detection must find what it finds with its
// keys rebuilt from the store, and the same operation must then succeed.
//
// This binary replaces the global operator new so that a chosen allocation fails
// (failing_allocation.hpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/auto_relationships/candidate.hpp"
#include "core/auto_relationships/config.hpp"
#include "core/database.hpp"
#include "core/import_document.hpp"
#include "core/relationship_storage.hpp"
#include "failing_allocation.hpp"
#include "log_capture.hpp"

namespace quarndb {
namespace {

constexpr uint64_t kDimension = 4;

std::vector<float> embedding(int i) {
  return {1.0f, 0.1f * static_cast<float>(i % 7), 0.2f * static_cast<float>(i % 3),
          static_cast<float>(i % 2)};
}

// Metadata of texts and numbers only: destroying a JSON array or object allocates (the library
// flattens it onto a stack first), and a destructor that cannot allocate ends the process, so the
// values a failing call destroys must not be nested.
Metadata metadata(int i) {
  Metadata m;
  m["category"] = i % 2 == 0 ? "even" : "odd";
  m["tag"] = "t" + std::to_string(i % 3);
  m["n"] = i;
  return m;
}

// The fixture: vectors v0..v11 with metadata, a chain of relationships v0 -> v1 -> ... -> v5 and a
// few across, so that adds meet both known and new nodes and removals free nodes. Vectors v6..v11
// have no relationship yet.
std::shared_ptr<QuarnDB> make_db(bool detection, bool empty = false) {
  DatabaseConfig config;
  config.enable_logging = false;  // the capture sink is the process's logger
  if (empty) {
    config.auto_dimension = true;
  } else {
    config.dimension = kDimension;
  }
  std::shared_ptr<QuarnDB> db = QuarnDB::with_config(config);
  if (empty) return db;
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(db->add_vector("v" + std::to_string(i), embedding(i), metadata(i), false));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(db->add_relationship("v" + std::to_string(i), "v" + std::to_string(i + 1),
                                     RelationshipType::Semantic, 0.5f, std::nullopt));
  }
  EXPECT_TRUE(db->add_relationship("v5", "v0", RelationshipType::Causal, 0.25f, metadata(5)));
  EXPECT_TRUE(db->add_relationship("v2", "v4", RelationshipType::Causal, 1.0f, std::nullopt));
  if (detection) {
    AutoRelationshipConfig auto_config;
    auto_config.enabled = true;
    auto_config.algorithms = {AlgorithmType::Semantic, AlgorithmType::Metadata};
    auto_config.similarity_threshold = 0.5f;
    auto_config.min_confidence = 0.0f;
    db->enable_auto_relationships(auto_config);
  }
  return db;
}

// state is everything a caller can read of the database, as one comparable text: the export
// document without its time of export, the listing order, every vector's outgoing relationships
// and walks, and the relationship store's own consistency check.
std::string state(const QuarnDB& db) {
  JsonValue document = *db.export_data();
  document.erase("exported_at");
  std::string out = document.dump();
  const RelationshipStorage& relationships = db.relationship_storage();
  for (const std::string& id : db.vector_storage().list_vector_ids()) {
    out += "\n" + id + ":";
    for (const QuarnRelationship& r : relationships.get_relationships(id, std::nullopt)) {
      out += " ->" + r.target_id + (relationships.has_relationship(id, r.target_id) ? "" : "!");
    }
    for (const auto& [reached, hops] : relationships.get_connected_vectors(id, 3, std::nullopt)) {
      out += " " + reached + "@" + std::to_string(hops);
    }
  }
  out += "\nrelationships: " + std::to_string(relationships.relationship_count());
  out += "\n" + relationships.check_invariants().value_or("consistent");
  if (const std::optional<AutoRelationshipConfig> config = db.auto_relationship_config()) {
    out += "\ndetection: threshold " + std::to_string(config->similarity_threshold) +
           ", algorithms " + std::to_string(config->algorithms.size());
  } else {
    out += "\ndetection: off";
  }
  return out;
}

// detect_each runs detection for every stored vector in the store's order, taking back what each
// run stored, and lists what each proposed.
std::vector<std::string> detect_each(const QuarnDB& db) {
  std::vector<std::string> out;
  for (const std::string& id : db.vector_storage().list_vector_ids()) {
    const Result<std::vector<RelationshipCandidate>> found = db.detect_relationships(id);
    EXPECT_TRUE(found) << found.error().message();
    if (!found) continue;
    std::string line = id + ":";
    for (const RelationshipCandidate& c : *found) {
      line += " " + c.target_id + "/" + std::to_string(static_cast<int>(c.relationship_type)) +
              "/" + std::to_string(c.strength);
      db.remove_relationship(c.source_id, c.target_id);
    }
    out.push_back(std::move(line));
  }
  return out;
}

// expect_kept_keys_match_rebuilt checks the keys detection kept against keys rebuilt from the
// store: detection with either must propose the same for every vector. Switching detection off
// drops the kept keys; on again, the next detection rebuilds them.
void expect_kept_keys_match_rebuilt(const QuarnDB& db, const std::string& context) {
  const std::optional<AutoRelationshipConfig> config = db.auto_relationship_config();
  if (!config) return;
  const std::vector<std::string> kept = detect_each(db);
  db.disable_auto_relationships();
  db.enable_auto_relationships(*config);
  EXPECT_EQ(kept, detect_each(db)) << context;
}

// every_relationship_whole describes the first relationship that is listed but not indexed (or
// the reverse), or nothing: the check for operations that may store part of their work.
std::optional<std::string> every_relationship_whole(const QuarnDB& db) {
  const RelationshipStorage& relationships = db.relationship_storage();
  if (auto broken = relationships.check_invariants()) return broken;
  const std::vector<QuarnRelationship> listed = relationships.all_relationships();
  if (listed.size() != relationships.relationship_count()) {
    return std::to_string(listed.size()) + " listed, " +
           std::to_string(relationships.relationship_count()) + " counted";
  }
  for (const QuarnRelationship& r : listed) {
    if (!relationships.has_relationship(r.source_id, r.target_id)) {
      return r.source_id + " -> " + r.target_id + " is listed but not indexed";
    }
  }
  return std::nullopt;
}

// import_document is an export of six vectors (v20..v25) and relationships among them.
JsonValue import_document() {
  DatabaseConfig config;
  config.dimension = kDimension;
  config.enable_logging = false;
  const std::shared_ptr<QuarnDB> source = QuarnDB::with_config(config);
  for (int i = 20; i < 26; ++i) {
    EXPECT_TRUE(source->add_vector("v" + std::to_string(i), embedding(i), metadata(i), false));
  }
  EXPECT_TRUE(source->add_relationship("v20", "v21", RelationshipType::Semantic, 0.5f, {}));
  EXPECT_TRUE(source->add_relationship("v21", "v22", RelationshipType::Temporal, 0.5f, {}));
  EXPECT_TRUE(source->add_relationship("v25", "v20", RelationshipType::Causal, 0.5f, metadata(1)));
  return *source->export_data();
}

// Operation is one row: how its database is made and what is run on it. `before_stores` counts
// the allocations the call makes before it reads or changes a store, which are not made to fail:
// an import reads its whole document first, and destroying a JSON document allocates (the library
// flattens it onto a stack), so a failure there would end the process from a destructor.
// `prepare` runs on the fresh database before its state is taken.
struct Operation {
  std::string name;
  bool detection = false;
  bool empty = false;
  std::function<Status(QuarnDB&)> run;
  std::function<long()> before_stores = [] { return 0L; };
  std::function<void(QuarnDB&)> prepare = [](QuarnDB&) {};
};

// keep_keys runs a detection, so that detection keeps its keys for every shard from then on and
// every write of the store files its changes in them.
void keep_keys(QuarnDB& db) { ASSERT_TRUE(db.detect_relationships("v11")); }

// other_settings is a detection configuration whose keys differ from make_db's.
AutoRelationshipConfig other_settings() {
  AutoRelationshipConfig config;
  config.enabled = true;
  config.algorithms = {AlgorithmType::Metadata, AlgorithmType::Temporal};
  config.similarity_threshold = 0.25f;
  config.min_confidence = 0.0f;
  config.metadata_config.category_fields = {"tag"};
  return config;
}

// Outcome is what became of a run with one allocation made to fail.
struct Outcome {
  bool injected;  // the allocation chosen to fail was made
  bool threw;     // std::bad_alloc left the call
};

// The two ways memory runs out: the chosen allocation fails and the next ones are served, or
// every allocation from the chosen one on fails until the call returns.
enum class Shortage { Once, ForGood };
constexpr Shortage kShortages[] = {Shortage::Once, Shortage::ForGood};

std::string describe(Shortage shortage, long nth) {
  return (shortage == Shortage::Once ? "allocation " : "allocations from ") + std::to_string(nth) +
         " failed";
}

// run_failing runs `run` with its nth allocation failing, and the later ones too when memory is
// gone for good.
Outcome run_failing(long nth, const std::function<void()>& run,
                    Shortage shortage = Shortage::Once) {
  allocations_until_failure = nth;
  failure_persists = shortage == Shortage::ForGood;
  bool threw = false;
  try {
    run();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  // The count reaches 0 exactly when the chosen allocation was made (and failed).
  const bool injected = allocations_until_failure == 0;
  disarm_failures();
  return {injected, threw};
}

const std::vector<Operation>& operations() {
  static const std::vector<Operation> rows = {
      {"add_vector", false, false,
       [](QuarnDB& db) { return db.add_vector("new", embedding(3), metadata(3), false); }},
      {"first add_vector, which settles the dimension", false, true,
       [](QuarnDB& db) { return db.add_vector("new", embedding(3), metadata(3), false); }},
      {"add_relationship between two new nodes", false, false,
       [](QuarnDB& db) {
         return db.add_relationship("v6", "v7", RelationshipType::Hierarchical, 0.5f, metadata(6));
       }},
      {"add_relationship from a known node to a new one", false, false,
       [](QuarnDB& db) {
         return db.add_relationship("v1", "v8", RelationshipType::Semantic, 0.5f, std::nullopt);
       }},
      {"add_relationship between known nodes", false, false,
       [](QuarnDB& db) {
         return db.add_relationship("v4", "v1", RelationshipType::Semantic, 0.5f, std::nullopt);
       }},
      {"remove_relationship", false, false,
       [](QuarnDB& db) -> Status {
         db.remove_relationship("v2", "v4");
         db.remove_relationship("v4", "v5");
         return {};
       }},
      {"remove_vector", false, false,
       [](QuarnDB& db) -> Status {
         db.remove_vector("v0");
         return {};
       }},
      {"update_vector_metadata", false, false,
       [](QuarnDB& db) { return db.update_vector_metadata("v2", metadata(9)); }},
      {"import_data", false, false,
       [document = import_document()](QuarnDB& db) { return db.import_data(document); },
       [document = import_document()] {
         const long before = allocations_made;
         (void)read_import_document(JsonValue(document));
         return allocations_made - before;
       }},
      // With detection keeping its keys, every write files what it changed in them.
      {.name = "add_vector with detection's keys kept",
       .detection = true,
       .run = [](QuarnDB& db) { return db.add_vector("new", embedding(3), metadata(3), false); },
       .prepare = keep_keys},
      {.name = "remove_vector with detection's keys kept",
       .detection = true,
       .run =
           [](QuarnDB& db) -> Status {
             db.remove_vector("v0");
             return {};
           },
       .prepare = keep_keys},
      {.name = "update_vector_metadata with detection's keys kept",
       .detection = true,
       .run = [](QuarnDB& db) { return db.update_vector_metadata("v2", metadata(9)); },
       .prepare = keep_keys},
      {.name = "import_data with detection's keys kept",
       .detection = true,
       .run = [document = import_document()](QuarnDB& db) { return db.import_data(document); },
       .before_stores =
           [document = import_document()] {
             const long before = allocations_made;
             (void)read_import_document(JsonValue(document));
             return allocations_made - before;
           },
       .prepare = keep_keys},
      {.name = "enable_auto_relationships",
       .run =
           [](QuarnDB& db) -> Status {
             db.enable_auto_relationships(other_settings());
             return {};
           }},
      {.name = "enable_auto_relationships with other settings over kept keys",
       .detection = true,
       .run =
           [](QuarnDB& db) -> Status {
             db.enable_auto_relationships(other_settings());
             return {};
           },
       .prepare = keep_keys},
      {.name = "disable_auto_relationships over kept keys",
       .detection = true,
       .run =
           [](QuarnDB& db) -> Status {
             db.disable_auto_relationships();
             return {};
           },
       .prepare = keep_keys},
  };
  return rows;
}

TEST(OutOfMemory, FailedOperationLeavesTheDatabaseAsItWas) {
  testing::LogCapture& log = testing::LogCapture::installed();
  for (const Shortage shortage : kShortages) {
    for (const Operation& op : operations()) {
      for (long nth = op.before_stores() + 1;; ++nth) {
        const std::string context = op.name + ", " + describe(shortage, nth);
        const std::shared_ptr<QuarnDB> db = make_db(op.detection, op.empty);
        op.prepare(*db);
        const std::string before = state(*db);
        Status status;
        const Outcome outcome = run_failing(nth, [&] { status = op.run(*db); }, shortage);
        log.take();
        if (!outcome.threw) {
          // Every allocation made, or the failed ones were not needed (a dropped log line, keys
          // dropped to be rebuilt).
          ASSERT_TRUE(status) << context << ": " << status.error().message();
          ASSERT_EQ(db->relationship_storage().check_invariants(), std::nullopt) << context;
          expect_kept_keys_match_rebuilt(*db, context);
          log.take();
          if (!outcome.injected) break;
          continue;
        }
        ASSERT_EQ(state(*db), before) << context;
        expect_kept_keys_match_rebuilt(*db, context);
        // The same call succeeds once memory is back.
        const Status again = op.run(*db);
        ASSERT_TRUE(again) << context << ", then run again: " << again.error().message();
        ASSERT_EQ(db->relationship_storage().check_invariants(), std::nullopt) << context;
        expect_kept_keys_match_rebuilt(*db, context);
        log.take();
      }
    }
  }
}

// An add with detection that runs out of memory: while the vector is being stored the add fails
// with nothing stored; once it is stored the add succeeds and keeps it (the detection failure is
// logged, as for any other detection failure), and whatever detection stored is whole.
TEST(OutOfMemory, AddWithDetectionKeepsItsVectorAndWholeRelationships) {
  testing::LogCapture& log = testing::LogCapture::installed();
  for (const Shortage shortage : kShortages) {
    for (long nth = 1;; ++nth) {
      const std::string context = describe(shortage, nth);
      const std::shared_ptr<QuarnDB> db = make_db(true);
      const std::string before = state(*db);
      Status status;
      const Outcome outcome = run_failing(
          nth, [&] { status = db->add_vector("new", embedding(2), metadata(2), true); }, shortage);
      log.take();
      if (outcome.threw) {
        ASSERT_EQ(state(*db), before) << context;
      } else {
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_TRUE(db->vector_storage().vector_exists("new")) << context;
        ASSERT_EQ(every_relationship_whole(*db), std::nullopt) << context;
      }
      ASSERT_TRUE(db->add_vector("next", embedding(5), metadata(5), true));
      ASSERT_EQ(every_relationship_whole(*db), std::nullopt);
      expect_kept_keys_match_rebuilt(*db, context);
      log.take();
      if (!outcome.injected) break;
    }
  }
}

// A batch detection that runs out of memory leaves the database as it was, and runs once memory
// is back.
TEST(OutOfMemory, FailedBatchDetectionLeavesTheDatabaseAsItWas) {
  testing::LogCapture& log = testing::LogCapture::installed();
  for (const Shortage shortage : kShortages) {
    for (long nth = 1;; ++nth) {
      const std::shared_ptr<QuarnDB> db = make_db(true);
      const std::string before = state(*db);
      Result<std::vector<RelationshipCandidate>> found;
      const Outcome outcome =
          run_failing(nth, [&] { found = db->batch_detect_relationships(); }, shortage);
      log.take();
      if (!outcome.threw) {
        ASSERT_TRUE(found) << found.error().message();
        ASSERT_EQ(every_relationship_whole(*db), std::nullopt);
        if (!outcome.injected) break;
        continue;
      }
      ASSERT_EQ(state(*db), before) << describe(shortage, nth);
      ASSERT_TRUE(db->batch_detect_relationships());
      ASSERT_EQ(every_relationship_whole(*db), std::nullopt);
      log.take();
    }
  }
}

// A first add that fails leaves every length open, in the database and in the shard that was to
// hold the vector: the same identifier (so the same shard) is then stored twice as wide, and reads
// back whole, and so does the export.
TEST(OutOfMemory, FailedFirstAddLeavesEveryLengthOpen) {
  testing::LogCapture& log = testing::LogCapture::installed();
  const std::vector<float> wide = {0.5f, -1.0f, 2.0f, 0.25f, 3.0f, -0.5f, 1.5f, 4.0f};
  DatabaseConfig config;
  config.enable_logging = false;
  config.auto_dimension = true;
  config.auto_normalize = false;  // so that the embeddings read back as given
  for (const Shortage shortage : kShortages) {
    for (long nth = 1;; ++nth) {
      const std::shared_ptr<QuarnDB> db = QuarnDB::with_config(config);
      const Outcome outcome = run_failing(
          nth, [&] { (void)db->add_vector("new", embedding(3), std::nullopt, false); }, shortage);
      log.take();
      if (!outcome.threw) break;
      const std::string context = describe(shortage, nth);
      ASSERT_EQ(db->vector_storage().dimension(), std::nullopt) << context;
      ASSERT_EQ(db->vector_storage().vector_count(), 0u) << context;
      ASSERT_TRUE(db->add_vector("new", wide, std::nullopt, false)) << context;
      ASSERT_EQ(db->vector_storage().dimension(), wide.size()) << context;
      const std::optional<QuarnVector> stored = db->vector_storage().get_vector("new");
      ASSERT_TRUE(stored) << context;
      EXPECT_EQ(stored->embedding, wide) << context;
      const JsonValue exported = *db->export_data();
      EXPECT_EQ(exported["vectors"]["new"]["embedding"].get<std::vector<float>>(), wide) << context;
      log.take();
    }
  }
}

// A removal hands its block back to the arena without allocating, also from a chunk whose other
// blocks are in use (the arena's free list has its room already): vectors of 16 383 floats take a
// 64 KiB block each, and past 32 blocks the arena carves them from shared chunks. Each vector is
// removed with every allocation failing; the count and the listing then agree, the vectors left
// read back whole, and once memory is back new vectors take the freed blocks, each its own, with
// detection's kept keys following the rows that moved.
TEST(OutOfMemory, RemovalNeverAllocates) {
  testing::LogCapture& log = testing::LogCapture::installed();
  constexpr size_t kWide = 16383;
  constexpr int kVectors = 48;
  const auto wide = [&](int i) {
    std::vector<float> e(kWide, 0.0f);
    e[0] = 1.0f;
    e[1 + static_cast<size_t>(i) % (kWide - 1)] = static_cast<float>(i + 1);
    return e;
  };
  const auto all_read_back = [&](const QuarnDB& db, const std::string& context) {
    const std::vector<std::string> ids = db.vector_storage().list_vector_ids();
    ASSERT_EQ(ids.size(), db.vector_storage().vector_count()) << context;
    for (const std::string& id : ids) {
      const std::optional<QuarnVector> v = db.vector_storage().get_vector(id);
      ASSERT_TRUE(v) << context << ", " << id;
      ASSERT_EQ(v->embedding, wide(std::stoi(id.substr(1)))) << context << ", " << id;
    }
  };
  for (const bool detection : {false, true}) {
    DatabaseConfig config;
    config.enable_logging = false;
    config.dimension = kWide;
    config.auto_normalize = false;
    const std::shared_ptr<QuarnDB> db = QuarnDB::with_config(config);
    for (int i = 0; i < kVectors; ++i) {
      ASSERT_TRUE(db->add_vector("w" + std::to_string(i), wide(i), metadata(i), false));
    }
    if (detection) {
      AutoRelationshipConfig auto_config;
      auto_config.enabled = true;
      auto_config.algorithms = {AlgorithmType::Metadata};
      auto_config.min_confidence = 0.0f;
      db->enable_auto_relationships(auto_config);
      ASSERT_TRUE(db->detect_relationships("w0"));
    }
    const std::string context = detection ? "with detection" : "without detection";
    // Newest first, so the blocks of the shared chunks go back while others stay in use.
    for (int i = kVectors - 1; i >= kVectors / 2; --i) {
      const Outcome outcome = run_failing(
          1, [&] { db->remove_vector("w" + std::to_string(i)); }, Shortage::ForGood);
      ASSERT_FALSE(outcome.threw) << context << ", removing w" << i;
      ASSERT_FALSE(db->vector_storage().vector_exists("w" + std::to_string(i))) << context;
    }
    log.take();
    ASSERT_NO_FATAL_FAILURE(all_read_back(*db, context));
    for (int i = kVectors; i < 2 * kVectors; ++i) {
      ASSERT_TRUE(db->add_vector("w" + std::to_string(i), wide(i), metadata(i), false));
    }
    ASSERT_NO_FATAL_FAILURE(all_read_back(*db, context));
    expect_kept_keys_match_rebuilt(*db, context);
    log.take();
  }
}

// A removal whose compaction cannot allocate still removes, and the compaction waits: 40 pairs of
// nodes of their own, of which the 36th removal leaves 8 of 80 node slots in use and so compacts
// the nodes, which moves the survivors and rebuilds the pair index under their new numbers.
TEST(OutOfMemory, RemovalWhoseCompactionCannotAllocateStillRemoves) {
  const auto source = [](int i) { return "a" + std::to_string(i); };
  const auto target = [](int i) { return "b" + std::to_string(i); };
  constexpr int kPairs = 40;
  constexpr int kRemoved = 36;
  for (long nth = 1;; ++nth) {
    RelationshipStorage store;
    for (int i = 0; i < kPairs; ++i) {
      ASSERT_TRUE(store.add_relationship(source(i), target(i), RelationshipType::Semantic, 0.5f,
                                         std::nullopt));
    }
    for (int i = 0; i + 1 < kRemoved; ++i)
      ASSERT_TRUE(store.remove_relationship(source(i), target(i)));
    bool removed = false;
    const Outcome outcome = run_failing(nth, [&] {
      removed = store.remove_relationship(source(kRemoved - 1), target(kRemoved - 1));
    });
    ASSERT_FALSE(outcome.threw) << "allocation " << nth;
    ASSERT_TRUE(removed) << "allocation " << nth;
    ASSERT_EQ(store.check_invariants(), std::nullopt) << "allocation " << nth;
    for (int i = 0; i < kPairs; ++i) {
      ASSERT_EQ(store.has_relationship(source(i), target(i)), i >= kRemoved)
          << "allocation " << nth << ", pair " << i;
    }
    // The next removal compacts what was left waiting, and every survivor is still found.
    ASSERT_TRUE(store.remove_relationship(source(kRemoved), target(kRemoved)));
    ASSERT_EQ(store.check_invariants(), std::nullopt) << "allocation " << nth;
    for (int i = kRemoved + 1; i < kPairs; ++i) {
      ASSERT_TRUE(store.has_relationship(source(i), target(i))) << "allocation " << nth;
    }
    if (!outcome.injected) {
      ASSERT_LE(store.footprint().node_slots, 16u);  // the compaction did run
      break;
    }
  }
}

}  // namespace
}  // namespace quarndb
