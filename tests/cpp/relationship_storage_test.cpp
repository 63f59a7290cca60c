#include "core/relationship_storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"

namespace quarndb {
namespace {

using logging::Level;
using testing::CapturedRecord;
using testing::LogCapture;
using enum RelationshipType;

constexpr const char* kTarget = "quarndb::core::storage";
using Types = std::optional<std::vector<RelationshipType>>;
using Walk = std::vector<ConnectedVector>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

float float_from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }

class RelationshipStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::installed().take(); }

  // add returns the error message of the add, or "" on success.
  std::string add(const std::string& source, const std::string& target,
                  RelationshipType type = Semantic, float strength = 0.5f) {
    Status s = store.add_relationship(source, target, type, strength, std::nullopt);
    return s ? "" : s.error().message();
  }
  void add_all(const Pairs& pairs) {
    for (const auto& [s, t] : pairs) ASSERT_EQ(add(s, t), "") << s << " -> " << t;
  }
  Pairs listed(const std::string& id, std::optional<RelationshipType> type = std::nullopt) {
    Pairs out;
    for (const QuarnRelationship& r : store.get_relationships(id, type)) {
      out.emplace_back(r.source_id, r.target_id);
    }
    return out;
  }
  Pairs all() {
    Pairs out;
    for (const QuarnRelationship& r : store.all_relationships()) {
      out.emplace_back(r.source_id, r.target_id);
    }
    return out;
  }

  RelationshipStorage store;
};

TEST_F(RelationshipStorageTest, StrengthTestAcceptsExactlyZeroToOne) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  const float kTiny = std::numeric_limits<float>::denorm_min();  // 2^-149
  struct Case {
    float strength;
    bool accepted;
    const char* shown;  // how a rejected strength appears in the message
  };
  const Case cases[] = {
      {kNaN, false, "NaN"},
      {-kNaN, false, "NaN"},
      {float_from_bits(0x7FA0'0001u), false, "NaN"},  // a signalling NaN with a payload
      {kInf, false, "inf"},
      {-kInf, false, "-inf"},
      {-kTiny, false, "-0.000000000000000000000000000000000000000000001"},
      {-std::numeric_limits<float>::min(), false, nullptr},
      {-0.5f, false, "-0.5"},
      {std::nextafter(1.0f, 2.0f), false, "1.0000001"},
      {2.0f, false, "2"},
      {-0.0f, true, nullptr},
      {0.0f, true, nullptr},
      {kTiny, true, nullptr},
      {0.5f, true, nullptr},
      {1.0f, true, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string target = "t" + std::to_string(n++);
    const std::string error = add("s", target, Semantic, c.strength);
    SCOPED_TRACE(target);
    if (c.accepted) {
      EXPECT_EQ(error, "");
    } else if (c.shown != nullptr) {
      EXPECT_EQ(error, std::string("Validation error: Invalid relationship strength: ") + c.shown +
                           " (must be between 0.0 and 1.0)");
    } else {
      EXPECT_NE(error.find("Invalid relationship strength"), std::string::npos) << error;
    }
  }
  EXPECT_EQ(store.relationship_count(), 5u);

  // Negative zero is kept as given, not turned into +0.
  const std::vector<QuarnRelationship> listed = store.get_relationships("s", std::nullopt);
  auto negative_zero = std::find_if(listed.begin(), listed.end(), [](const QuarnRelationship& r) {
    return r.target_id == "t10";
  });
  ASSERT_NE(negative_zero, listed.end());
  EXPECT_EQ(negative_zero->strength, 0.0f);
  EXPECT_TRUE(std::signbit(negative_zero->strength));
}

TEST_F(RelationshipStorageTest, AddChecksRunInOrder) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  ASSERT_EQ(add("A", "B", Semantic, 0.5f), "");
  struct Case {
    std::string source, target;
    RelationshipType type;
    float strength;
    std::string expected;
  };
  const Case cases[] = {
      {"", "x\ny", Semantic, kNaN, "Validation error: Empty vector ID"},
      {"a\nb", "", Semantic, kNaN,
       "Validation error: Invalid vector ID: a\nb (contains invalid characters)"},
      {std::string("a\0b", 3), "B", Semantic, 0.5f,
       "Validation error: Invalid vector ID: " + std::string("a\0b", 3) +
           " (contains invalid characters)"},
      {"A", "", Semantic, kNaN, "Validation error: Empty vector ID"},
      {"A", "B\r", Semantic, kNaN,
       "Validation error: Invalid vector ID: B\r (contains invalid characters)"},
      // Self-reference is reported before the strength is looked at.
      {"A", "A", Semantic, kNaN, "Validation error: Self-referencing relationship: A"},
      // The strength is checked before the duplicate pair.
      {"A", "B", Semantic, 1.5f,
       "Validation error: Invalid relationship strength: 1.5 (must be between 0.0 and 1.0)"},
      // A duplicate pair is refused whatever the type.
      {"A", "B", Semantic, 0.5f,
       "Invalid parameter: relationship = Relationship A -> B already exists"},
      {"A", "B", Causal, 0.9f,
       "Invalid parameter: relationship = Relationship A -> B already exists"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(add(c.source, c.target, c.type, c.strength), c.expected);
  }
  // Failed adds change nothing and write no log line.
  EXPECT_EQ(store.relationship_count(), 1u);
  EXPECT_EQ(store.check_invariants(), std::nullopt);
  EXPECT_EQ(LogCapture::installed().take(),
            (std::vector<CapturedRecord>{{Level::Debug, kTarget, "Added relationship: A -> B"}}));

  // The reverse pair is a different pair; identifiers differing only in case are different too.
  EXPECT_EQ(add("B", "A"), "");
  EXPECT_EQ(add("a", "B"), "");
  EXPECT_EQ(store.relationship_count(), 3u);
}

// add_if_unrelated runs add_relationship's checks in the same order, but answers false for a
// related pair, leaving its record as it was.
TEST_F(RelationshipStorageTest, AddIfUnrelatedAnswersFalseForARelatedPair) {
  const Metadata first{{"why", "first"}};
  ASSERT_TRUE(store.add_relationship("A", "B", Temporal, 0.25f, first));
  const QuarnRelationship before = store.get_relationships("A", std::nullopt).at(0);
  const auto outcome = [&](const std::string& source, const std::string& target, float strength) {
    Result<bool> added =
        store.add_if_unrelated(source, target, Causal, strength,
                               MetadataRecord::make(pack_metadata(Metadata{{"why", "second"}})));
    if (!added) return added.error().message();
    return std::string(*added ? "added" : "related");
  };
  EXPECT_EQ(outcome("", "B", 0.5f), "Validation error: Empty vector ID");
  EXPECT_EQ(outcome("A", "A", 0.5f), "Validation error: Self-referencing relationship: A");
  EXPECT_EQ(outcome("A", "B", 1.5f),
            "Validation error: Invalid relationship strength: 1.5 (must be between 0.0 and 1.0)");
  EXPECT_EQ(outcome("A", "B", 0.9f), "related");
  const std::vector<QuarnRelationship> kept = store.get_relationships("A", std::nullopt);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, before.id);
  EXPECT_EQ(kept[0].created_at, before.created_at);
  EXPECT_EQ(kept[0].relationship_type, Temporal);
  EXPECT_EQ(kept[0].strength, 0.25f);
  EXPECT_EQ(kept[0].metadata, first);
  EXPECT_EQ(LogCapture::installed().take(),
            (std::vector<CapturedRecord>{{Level::Debug, kTarget, "Added relationship: A -> B"}}));

  EXPECT_EQ(outcome("B", "A", 0.9f), "added");
  EXPECT_EQ(store.relationship_count(), 2u);
  EXPECT_EQ(store.check_invariants(), std::nullopt);
}

TEST_F(RelationshipStorageTest, StoredRecordKeepsWhatWasGiven) {
  Metadata metadata{{"why", "test"}};
  ASSERT_TRUE(store.add_relationship("A", "B", Temporal, 0.25f, metadata));
  ASSERT_EQ(add("A", "C", Causal, 1.0f), "");
  const std::vector<QuarnRelationship> listed = store.get_relationships("A", std::nullopt);
  ASSERT_EQ(listed.size(), 2u);
  const QuarnRelationship& r = listed[1];
  EXPECT_EQ(r.source_id, "A");
  EXPECT_EQ(r.target_id, "B");
  EXPECT_EQ(r.relationship_type, Temporal);
  EXPECT_EQ(r.strength, 0.25f);
  EXPECT_EQ(r.metadata, metadata);
  EXPECT_EQ(r.id.size(), 36u);
  EXPECT_EQ(r.created_at, r.updated_at);
  EXPECT_TRUE(listed[0].metadata.empty());
  EXPECT_NE(listed[0].id, r.id);
}

TEST_F(RelationshipStorageTest, ListsOutgoingRelationshipsNewestFirst) {
  EXPECT_EQ(listed("never seen"), Pairs{});
  ASSERT_EQ(add("A", "B", Semantic), "");
  ASSERT_EQ(add("A", "C", Causal), "");
  ASSERT_EQ(add("A", "D", Semantic), "");
  ASSERT_EQ(add("E", "A", Semantic), "");
  EXPECT_EQ(listed("A"), (Pairs{{"A", "D"}, {"A", "C"}, {"A", "B"}}));
  EXPECT_EQ(listed("A", Semantic), (Pairs{{"A", "D"}, {"A", "B"}}));
  EXPECT_EQ(listed("A", Temporal), Pairs{});
  // Only relationships leaving the identifier are listed.
  EXPECT_EQ(listed("B"), Pairs{});
  EXPECT_TRUE(store.has_relationship("E", "A"));
  EXPECT_FALSE(store.has_relationship("A", "E"));
  EXPECT_FALSE(store.has_relationship("", "A"));
}

TEST_F(RelationshipStorageTest, RemovalKeepsListsAndPairIndexInStep) {
  add_all({{"A", "B"}, {"A", "C"}, {"A", "D"}});
  ASSERT_TRUE(store.remove_relationship("A", "C"));
  EXPECT_EQ(listed("A"), (Pairs{{"A", "D"}, {"A", "B"}}));
  EXPECT_EQ(all(), (Pairs{{"A", "B"}, {"A", "D"}}));
  EXPECT_TRUE(store.has_relationship("A", "D"));
  EXPECT_FALSE(store.has_relationship("A", "C"));
  // Then the newest goes, whose list neighbour went just before.
  ASSERT_TRUE(store.remove_relationship("A", "D"));
  EXPECT_EQ(all(), (Pairs{{"A", "B"}}));
  EXPECT_EQ(listed("A"), (Pairs{{"A", "B"}}));
  EXPECT_EQ(store.relationship_count(), 1u);
  EXPECT_EQ(store.check_invariants(), std::nullopt);

  // A removed pair can be added again; it is then the newest.
  ASSERT_EQ(add("A", "C"), "");
  EXPECT_EQ(listed("A"), (Pairs{{"A", "C"}, {"A", "B"}}));
}

// Whole-store listings run oldest first, whatever was removed, so adding the listed relationships
// to an empty store, as import does, rebuilds every list and every walk.
TEST_F(RelationshipStorageTest, ListingOldestFirstRebuildsTheStore) {
  add_all({{"A", "X"}, {"A", "B"}, {"B", "C"}, {"C", "D"}, {"A", "C"}});
  ASSERT_TRUE(store.remove_relationship("A", "X"));
  EXPECT_EQ(all(), (Pairs{{"A", "B"}, {"B", "C"}, {"C", "D"}, {"A", "C"}}));

  RelationshipStorage copy;
  for (const auto& [s, t] : all()) ASSERT_TRUE(copy.add_relationship(s, t, Semantic, 0.5f, {}));
  for (const char* id : {"A", "B", "C"}) {
    Pairs copied;
    for (const QuarnRelationship& r : copy.get_relationships(id, std::nullopt)) {
      copied.emplace_back(r.source_id, r.target_id);
    }
    EXPECT_EQ(copied, listed(id)) << id;
  }
  EXPECT_EQ(store.get_connected_vectors("A", 2, std::nullopt), (Walk{{"B", 1}, {"C", 2}}));
  EXPECT_EQ(copy.get_connected_vectors("A", 2, std::nullopt), (Walk{{"B", 1}, {"C", 2}}));
}

TEST_F(RelationshipStorageTest, RemovalLogsOnlyWhatItRemoved) {
  add_all({{"A", "B"}, {"B", "C"}});
  LogCapture::installed().take();
  EXPECT_FALSE(store.remove_relationship("B", "A"));
  EXPECT_FALSE(store.remove_relationship("X", "Y"));
  EXPECT_EQ(LogCapture::installed().take(), std::vector<CapturedRecord>{});

  EXPECT_TRUE(store.remove_relationship("B", "C"));
  EXPECT_FALSE(store.remove_relationship("B", "C"));
  EXPECT_EQ(all(), (Pairs{{"A", "B"}}));
  EXPECT_EQ(LogCapture::installed().take(),
            (std::vector<CapturedRecord>{{Level::Debug, kTarget, "Removed relationship: B -> C"}}));
  EXPECT_EQ(store.relationship_count(), 1u);
}

TEST_F(RelationshipStorageTest, IdentifierWithoutRelationshipsAnswersLikeANewOne) {
  add_all({{"A", "B"}, {"C", "A"}});
  ASSERT_TRUE(store.remove_relationship("A", "B"));
  // A still has an incoming relationship and keeps its node; B has none left.
  EXPECT_EQ(store.check_invariants(), std::nullopt);
  ASSERT_TRUE(store.remove_relationship("C", "A"));
  EXPECT_EQ(store.get_connected_vectors("A", 3, std::nullopt), Walk{});
  EXPECT_EQ(store.get_connected_vectors("C", 3, std::nullopt), Walk{});
  EXPECT_EQ(listed("A"), Pairs{});
  EXPECT_EQ(all(), Pairs{});
  EXPECT_EQ(store.check_invariants(), std::nullopt);
  ASSERT_EQ(add("B", "A"), "");
  EXPECT_EQ(store.get_connected_vectors("B", 3, std::nullopt), (Walk{{"A", 1}}));
  EXPECT_EQ(store.check_invariants(), std::nullopt);
}

// Identifiers that come and go must not use up the graph: a store with room for two nodes serves
// any number of pairs that are related one after another.
TEST(RelationshipStorageCapacity, NodesOfUnrelatedIdentifiersAreReused) {
  LogCapture::installed();
  RelationshipStorage store(2);
  for (int i = 0; i < 100; ++i) {
    const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
    ASSERT_TRUE(store.add_relationship(a, b, Semantic, 0.5f, std::nullopt)) << i;
    ASSERT_TRUE(store.add_relationship(b, a, Causal, 0.5f, std::nullopt)) << i;
    ASSERT_TRUE(store.remove_relationship(a, b));
    ASSERT_EQ(store.get_connected_vectors(b, 2, std::nullopt), (Walk{{a, 1}}));
    ASSERT_TRUE(store.remove_relationship(b, a));
    ASSERT_EQ(store.check_invariants(), std::nullopt) << i;
  }
  LogCapture::installed().take();
}

TEST(RelationshipStorageWalk, FollowsFirstPopDepthFirstOrder) {
  struct Edge {
    std::string source, target;
    RelationshipType type = Semantic;
  };
  struct Case {
    const char* name;
    std::vector<Edge> edges;  // in the order they are added
    uint64_t max_hops;
    Types types;
    Walk expected;
  };
  const std::vector<Case> cases = {
      // The oldest edge's target is explored first; depth is that of the first pop.
      {"oldest first", {{"A", "C"}, {"A", "B"}, {"C", "B"}}, 2, std::nullopt, {{"C", 1}, {"B", 2}}},
      {"other order", {{"A", "B"}, {"A", "C"}, {"C", "B"}}, 2, std::nullopt, {{"B", 1}, {"C", 1}}},
      // C is first popped at depth 2 and not expanded, so D is missed.
      {"missed D",
       {{"A", "B"}, {"A", "C"}, {"B", "C"}, {"C", "D"}},
       2,
       std::nullopt,
       {{"B", 1}, {"C", 2}}},
      {"cycle", {{"A", "B"}, {"B", "A"}}, 5, std::nullopt, {{"B", 1}}},
      {"no hops", {{"A", "B"}}, 0, std::nullopt, {}},
      {"empty type list", {{"A", "B"}}, 3, std::vector<RelationshipType>{}, {}},
      {"types on the first hop",
       {{"A", "B", Semantic}, {"B", "C", Causal}},
       2,
       std::vector{Causal},
       {}},
      {"types on every hop",
       {{"A", "B", Semantic}, {"B", "C", Causal}},
       2,
       std::vector{Semantic, Causal},
       {{"B", 1}, {"C", 2}}},
      {"type filter cuts the second hop",
       {{"A", "B", Semantic}, {"B", "C", Causal}},
       2,
       std::vector{Semantic},
       {{"B", 1}}},
      {"unknown start", {{"B", "C"}}, 2, std::nullopt, {}},
      {"incoming edges are not followed", {{"B", "A"}, {"A", "C"}}, 3, std::nullopt, {{"C", 1}}},
      {"largest hop count",
       {{"A", "B"}, {"B", "C"}},
       std::numeric_limits<uint64_t>::max(),
       std::nullopt,
       {{"B", 1}, {"C", 2}}},
  };
  for (const Case& c : cases) {
    RelationshipStorage store;
    for (const Edge& e : c.edges) {
      ASSERT_TRUE(store.add_relationship(e.source, e.target, e.type, 0.5f, std::nullopt));
    }
    EXPECT_EQ(store.get_connected_vectors("A", c.max_hops, c.types), c.expected) << c.name;
  }
}

TEST_F(RelationshipStorageTest, WalkSeesRemovals) {
  add_all({{"A", "B"}, {"A", "C"}, {"C", "D"}, {"B", "E"}});
  ASSERT_TRUE(store.remove_relationship("A", "B"));  // B keeps its node for B->E
  EXPECT_EQ(store.get_connected_vectors("A", 3, std::nullopt), (Walk{{"C", 1}, {"D", 2}}));
  EXPECT_EQ(store.get_connected_vectors("B", 3, std::nullopt), (Walk{{"E", 1}}));
}

TEST(RelationshipStorageCapacity, FullGraphFailsTheAddAndChangesNothing) {
  RelationshipStorage store(3);
  auto add = [&](const char* s, const char* t) {
    Status status = store.add_relationship(s, t, Semantic, 0.5f, std::nullopt);
    return status ? std::string() : status.error().message();
  };
  ASSERT_EQ(add("A", "B"), "");
  // C->D needs two nodes where one is left: neither is made.
  EXPECT_EQ(add("C", "D"),
            "Invalid operation: add_relationship - Relationship graph is full: it holds at most 3 "
            "nodes");
  // Had C been made above, D would not fit now.
  ASSERT_EQ(add("D", "A"), "");
  ASSERT_EQ(add("B", "D"), "");
  EXPECT_EQ(add("A", "D"),
            "Invalid operation: add_relationship - Relationship graph is full: it holds at most 3 "
            "edges");
  // The duplicate check comes first.
  EXPECT_EQ(add("A", "B"), "Invalid parameter: relationship = Relationship A -> B already exists");
  EXPECT_EQ(store.relationship_count(), 3u);
  EXPECT_EQ(store.check_invariants(), std::nullopt);
  // Room freed by a removal is used again.
  ASSERT_TRUE(store.remove_relationship("A", "B"));
  EXPECT_EQ(add("A", "D"), "");
  EXPECT_EQ(store.check_invariants(), std::nullopt);
}

// Random adds and removals on a few identifiers, checked after every step against a model: the
// relationships oldest first and, per identifier, the outgoing pairs newest first. Identifiers lose
// their nodes and get fresh ones all the time, so the invariant check covers node reuse.
TEST_F(RelationshipStorageTest, RandomAddsAndRemovalsMatchAModel) {
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f"};
  std::mt19937 rng(7031);
  Pairs model;                             // oldest first
  std::map<std::string, Pairs> model_out;  // newest first
  auto random_id = [&] { return ids[rng() % ids.size()]; };

  for (int step = 0; step < 3000; ++step) {
    const std::string s = random_id();
    const std::string t = random_id();
    const std::pair<std::string, std::string> pair{s, t};
    const auto at = std::find(model.begin(), model.end(), pair);
    if (rng() % 100 < 55) {
      const std::string error = add(s, t);
      if (s == t) {
        ASSERT_EQ(error, "Validation error: Self-referencing relationship: " + s);
      } else if (at != model.end()) {
        ASSERT_EQ(error, "Invalid parameter: relationship = Relationship " + s + " -> " + t +
                             " already exists");
      } else {
        ASSERT_EQ(error, "");
        model.push_back(pair);
        model_out[s].insert(model_out[s].begin(), pair);
      }
    } else {
      const bool present = at != model.end();
      ASSERT_EQ(store.remove_relationship(s, t), present) << "step " << step;
      if (present) {
        model.erase(at);
        std::erase(model_out[s], pair);
      }
    }

    ASSERT_EQ(store.check_invariants(), std::nullopt) << "step " << step;
    ASSERT_EQ(all(), model) << "step " << step;
    ASSERT_EQ(store.relationship_count(), model.size());
    for (const std::string& id : ids) {
      ASSERT_EQ(listed(id), model_out[id]) << "step " << step << " id " << id;
      for (const std::string& other : ids) {
        ASSERT_EQ(store.has_relationship(id, other),
                  std::find(model.begin(), model.end(), std::pair{id, other}) != model.end());
      }
    }
  }
  LogCapture::installed().take();
}

// A store grown to thousands of relationships and emptied in waves gives its slots and index room
// back, while every listing, every walk and the pair index answer as for a store that was never
// compacted: the model, or a copy rebuilt from the oldest-first listing.
TEST_F(RelationshipStorageTest, ShrinkingStoreKeepsEveryOrder) {
  constexpr int kIds = 400;
  std::mt19937 rng(4242);
  const auto id = [](uint32_t i) { return "v" + std::to_string(i); };
  Pairs model;  // oldest first
  std::set<std::pair<std::string, std::string>> present;
  RelationshipStorage::Footprint peak;
  const auto check = [&](const std::string& when) {
    ASSERT_EQ(store.check_invariants(), std::nullopt) << when;
    ASSERT_EQ(all(), model) << when;
    RelationshipStorage copy;
    for (const auto& [s, t] : model) ASSERT_TRUE(copy.add_relationship(s, t, Semantic, 0.5f, {}));
    std::map<std::string, Pairs> newest_first;
    for (auto it = model.rbegin(); it != model.rend(); ++it) newest_first[it->first].push_back(*it);
    for (uint32_t i = 0; i < kIds; ++i) {
      ASSERT_EQ(listed(id(i)), newest_first[id(i)]) << when << " " << id(i);
      if (i % 16 != 0) continue;  // walks from a sample of starts: each one covers most nodes
      ASSERT_EQ(store.get_connected_vectors(id(i), 3, std::nullopt),
                copy.get_connected_vectors(id(i), 3, std::nullopt))
          << when << " " << id(i);
    }
    const RelationshipStorage::Footprint f = store.footprint();
    ASSERT_TRUE(f.edge_slots < 64 || 8 * model.size() >= f.edge_slots) << when;
  };
  for (int wave = 0; wave < 2; ++wave) {
    while (model.size() < 8000) {
      const std::pair<std::string, std::string> pair{id(rng() % kIds), id(rng() % kIds)};
      if (pair.first == pair.second || !present.insert(pair).second) continue;
      ASSERT_EQ(add(pair.first, pair.second), "");
      model.push_back(pair);
    }
    peak = store.footprint();
    // Removed in random order down to a few, so that the survivors sit in scattered slots.
    while (model.size() > 10) {
      const size_t pick = rng() % model.size();
      ASSERT_TRUE(store.remove_relationship(model[pick].first, model[pick].second));
      present.erase(model[pick]);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(pick));
      if (model.size() % 3989 == 0) check("wave " + std::to_string(wave));
    }
    check("emptied, wave " + std::to_string(wave));
    const RelationshipStorage::Footprint emptied = store.footprint();
    EXPECT_LT(emptied.edge_slots, 64u);
    EXPECT_LE(emptied.node_slots, 8 * 2 * model.size());
    // Both indexes are back to small tables: at most eight slots per entry left, or small.
    EXPECT_LE(emptied.pair_index_capacity, 64 + 8 * model.size());
    EXPECT_LE(emptied.node_index_capacity, 64 + 8 * 2 * model.size());
    EXPECT_GT(peak.pair_index_capacity, 8000u);
  }
  LogCapture::installed().take();
}

// Eight threads change their own pairs, which share the node "hub" and so share its two lists,
// while listing and walking; afterwards every index agrees with the graph and with what each thread
// kept.
TEST(RelationshipStorageThreads, ConcurrentChangesOnDistinctPairsKeepInvariants) {
  LogCapture::installed();
  RelationshipStorage store;
  constexpr int kThreads = 8;
  constexpr int kRounds = 1000;
  std::vector<std::vector<std::string>> kept(kThreads);  // targets of hub -> x still stored
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, &kept, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<std::string> live;
      for (int round = 0; round < kRounds; ++round) {
        const std::string x = "t" + std::to_string(t) + "_" + std::to_string(round);
        ASSERT_TRUE(store.add_relationship("hub", x, Semantic, 0.5f, std::nullopt));
        ASSERT_TRUE(store.add_relationship(x, "hub", Causal, 0.5f, std::nullopt));
        live.push_back(x);
        if (rng() % 2 == 0) {
          // Often the pair just added: its edge then heads the hub's lists, whose links other
          // threads' changes rewrite.
          const size_t i = rng() % 2 == 0 ? live.size() - 1 : rng() % live.size();
          ASSERT_TRUE(store.remove_relationship("hub", live[i]));
          ASSERT_TRUE(store.remove_relationship(live[i], "hub"));
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // Listing and walking run beside the other threads' changes.
        const std::vector<QuarnRelationship> mine = store.get_relationships(x, std::nullopt);
        ASSERT_EQ(mine.size(), static_cast<size_t>(std::count(live.begin(), live.end(), x)));
        (void)store.get_connected_vectors(x, 2, std::nullopt);
        ASSERT_EQ(store.has_relationship("hub", x), !mine.empty());
      }
      kept[t] = live;
    });
  }
  for (std::thread& th : threads) th.join();

  ASSERT_EQ(store.check_invariants(), std::nullopt);
  std::set<std::string> expected;
  for (const auto& live : kept) expected.insert(live.begin(), live.end());
  EXPECT_EQ(store.relationship_count(), 2 * expected.size());
  std::set<std::string> from_hub;
  for (const QuarnRelationship& r : store.get_relationships("hub", std::nullopt)) {
    from_hub.insert(r.target_id);
  }
  EXPECT_EQ(from_hub, expected);
  for (const std::string& x : expected) {
    ASSERT_TRUE(store.remove_relationship(x, "hub"));
    ASSERT_TRUE(store.remove_relationship("hub", x));
  }
  EXPECT_EQ(store.relationship_count(), 0u);
  EXPECT_EQ(store.all_relationships().size(), 0u);
  EXPECT_EQ(store.check_invariants(), std::nullopt);
  LogCapture::installed().take();
}

// Adds and removals of the same pair that overlap: the check and the change are one step, so a
// pair is never stored twice and each stored relationship is removed once, whichever thread wins.
TEST(RelationshipStorageThreads, OverlappingChangesOfOnePairTakeEffectOnce) {
  LogCapture::installed();
  RelationshipStorage store;
  constexpr int kThreads = 8;
  constexpr int kPairs = 400;
  std::atomic<int> added{0}, removed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPairs; ++i) {
        const std::string target = "q" + std::to_string(i);
        if (store.add_relationship("p", target, Semantic, 0.5f, std::nullopt)) ++added;
        if (i >= 2 && store.remove_relationship("p", "q" + std::to_string(i - 2))) ++removed;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // A pair removed early may be added again by a slower thread; every success counts once.
  EXPECT_GE(added.load(), kPairs);
  EXPECT_EQ(store.relationship_count(), static_cast<uint64_t>(added.load() - removed.load()));
  EXPECT_EQ(store.all_relationships().size(), store.relationship_count());
  EXPECT_EQ(store.check_invariants(), std::nullopt);
  LogCapture::installed().take();
}

}  // namespace
}  // namespace quarndb
