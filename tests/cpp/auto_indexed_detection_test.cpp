// The analyzers find their matches through indexes of keys; this checks them against a reference
// that compares every pair the plain way, on random stores: categories from a small pool (some
// mistyped or missing), tags with repeats and differing case, parents naming stored vectors,
// times in and out of the window, category paths of several depths, with removals and metadata
// replacements between runs, under many settings. For one vector and for a batch, through the
// engine over a map and through the database over its store. Then for one vector over stores that
// change after detection ran (under engines of other settings, with detection off, and with
// writers racing on one database), so that whatever detection keeps about a store is seen to
// follow every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <latch>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/auto_relationships/analyzers.hpp"
#include "core/auto_relationships/engine.hpp"
#include "core/database.hpp"
#include "core/similarity_kernel.hpp"
#include "detection_test_support.hpp"

namespace quarndb {
namespace {

using A = AlgorithmType;

// ---- The reference: every rule applied to every pair, straight from the metadata. ----

__extension__ using Wide = __int128;

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

const std::string* text_at(const Metadata& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && it->second.is_string() ? &it->second.get_ref<const std::string&>()
                                                 : nullptr;
}

std::set<std::string> tags_at(const Metadata& m, const std::string& key) {
  std::set<std::string> out;
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_array()) return out;
  for (const JsonValue& e : it->second) {
    if (e.is_string()) out.insert(e.get<std::string>());
  }
  return out;
}

RelationshipCandidate proposal(const QuarnVector& from, const QuarnVector& to, RelationshipType t,
                               float strength, float confidence, A kind, float score) {
  RelationshipCandidate c;
  c.source_id = from.id;
  c.target_id = to.id;
  c.relationship_type = t;
  c.strength = strength;
  c.confidence = confidence;
  c.algorithm = kind;
  c.score = score;
  return c;
}

using List = std::vector<RelationshipCandidate>;

void rank(List& list, bool by_strength) {
  std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
    return by_strength ? a.strength > b.strength : a.score > b.score;
  });
}

void cut(List& list, uint64_t limit) {
  if (list.size() > limit) list.resize(static_cast<size_t>(limit));
}

void keep_confident(List& list, float min_confidence) {
  std::erase_if(list, [&](const auto& c) { return !(c.confidence >= min_confidence); });
}

using Others = std::vector<const QuarnVector*>;

List similarity(const QuarnVector& v, const Others& others, const AutoRelationshipConfig& cfg) {
  List out;
  const float threshold = cfg.similarity_threshold;
  const auto norm = [](const QuarnVector& x) {
    return std::sqrt(dot_product(x.embedding.data(), x.embedding.data(), x.embedding.size()));
  };
  const uint64_t examine = std::min<uint64_t>(others.size(), cfg.max_analysis_candidates);
  for (uint64_t i = 0; i < examine; ++i) {
    const QuarnVector& o = *others[i];
    float s = 0.0f;
    const float nv = norm(v);
    const float no = norm(o);
    if (nv != 0.0f && no != 0.0f) {
      s = dot_product(v.embedding.data(), o.embedding.data(), v.embedding.size()) / (nv * no);
    }
    if (!(s >= threshold)) continue;
    const float confidence = clamp01((s - threshold) / (1.0f - threshold));
    out.push_back(proposal(v, o, RelationshipType::Semantic, clamp01(s), confidence, A::Similarity,
                           (confidence * 0.4f + s * 0.6f) * 0.9f));
  }
  rank(out, true);
  cut(out, cfg.max_relationships_per_vector);
  return out;
}

List metadata(const QuarnVector& v, const Others& others, const AutoRelationshipConfig& cfg) {
  const MetadataAnalyzerConfig& m = cfg.metadata_config;
  const float cs = m.category_match_strength;
  List out;
  const auto keep = [&](RelationshipCandidate c) {
    if (c.confidence >= cfg.min_confidence) out.push_back(std::move(c));
  };
  for (const QuarnVector* other : others) {
    const QuarnVector& o = *other;
    for (const std::string& field : m.category_fields) {
      const std::string* a = text_at(v.metadata, field);
      const std::string* b = text_at(o.metadata, field);
      if (a != nullptr && b != nullptr && *a == *b) {
        keep(proposal(v, o, RelationshipType::Hierarchical, clamp01(cs), clamp01(cs), A::Metadata,
                      (cs * 0.4f + cs * 0.6f) * 0.8f));
        break;
      }
    }
    for (const std::string& field : m.tag_fields) {
      const std::set<std::string> a = tags_at(v.metadata, field);
      const std::set<std::string> b = tags_at(o.metadata, field);
      if (a.empty() || b.empty()) continue;
      size_t shared = 0;
      for (const std::string& t : a) shared += b.count(t);
      if (shared < m.min_shared_tags) continue;
      const float overlap =
          static_cast<float>(shared) / static_cast<float>(a.size() + b.size() - shared);
      const float weighted = overlap * m.tag_weight;
      const float s = std::isnan(weighted) ? 1.0f : std::min(weighted, 1.0f);
      keep(proposal(v, o, RelationshipType::Associative, clamp01(s), std::min(overlap, 1.0f),
                    A::Metadata, (overlap * 0.4f + s * 0.6f) * 0.8f));
      break;
    }
    for (const std::string& field : m.parent_fields) {
      const std::string* parent = text_at(v.metadata, field);
      if (parent != nullptr && *parent == o.id) {
        keep(proposal(o, v, RelationshipType::Hierarchical, 0.9f, 0.95f, A::Metadata, 0.736f));
        break;
      }
    }
  }
  rank(out, false);
  cut(out, cfg.max_relationships_per_vector);
  return out;
}

List temporal(const QuarnVector& v, const Others& others, const AutoRelationshipConfig& cfg) {
  const TemporalAnalyzerConfig& t = cfg.temporal_config;
  List out;
  const Wide mine = testing::time_of(v, t.timestamp_fields).time_since_epoch().count();
  for (const QuarnVector* other : others) {
    const Wide theirs = testing::time_of(*other, t.timestamp_fields).time_since_epoch().count();
    Wide d = (mine - theirs) / 1'000'000'000;  // truncated toward zero
    if (d < 0) d = -d;
    if (d > t.window_secs) continue;
    const float closeness =
        1.0f - static_cast<float>(static_cast<int64_t>(d)) / static_cast<float>(t.window_secs);
    const float strength = closeness * t.strength_factor;
    out.push_back(proposal(v, *other, RelationshipType::Temporal, clamp01(strength),
                           clamp01(closeness), A::Temporal,
                           (closeness * 0.4f + strength * 0.6f) * 0.7f));
  }
  rank(out, true);
  cut(out, cfg.max_relationships_per_vector);
  return out;
}

List hierarchical(const QuarnVector& v, const Others& others, const AutoRelationshipConfig& cfg) {
  List out;
  const std::vector<std::string> mine = testing::path_of(v);
  for (const QuarnVector* other : others) {
    const std::vector<std::string> theirs = testing::path_of(*other);
    if (mine.empty() || theirs.empty()) continue;
    size_t common = 0;
    while (common < std::min(mine.size(), theirs.size()) && mine[common] == theirs[common]) {
      ++common;
    }
    if (common == 0) continue;
    const int64_t d = static_cast<int64_t>(mine.size()) - static_cast<int64_t>(theirs.size());
    const float share =
        static_cast<float>(common) / static_cast<float>(std::max(mine.size(), theirs.size()));
    const float penalty = std::min(0.1f * static_cast<float>(d < 0 ? -d : d), 0.5f);
    const float rank_value = std::max(share - penalty, 0.1f);
    RelationshipCandidate c =
        d > 0 ? proposal(*other, v, RelationshipType::Hierarchical, 0, 0, A::Hierarchical, 0)
              : proposal(v, *other,
                         d == 0 ? RelationshipType::Semantic : RelationshipType::Hierarchical, 0, 0,
                         A::Hierarchical, 0);
    c.strength = std::min(rank_value, 1.0f);
    c.confidence = std::min(share, 1.0f);
    c.score = (share * 0.4f + rank_value * 0.6f) * 0.85f;
    if (c.confidence >= cfg.min_confidence) out.push_back(std::move(c));
  }
  rank(out, false);
  cut(out, cfg.max_relationships_per_vector);
  return out;
}

List dedupe(const List& list) {
  List out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& c : list) {
    if (seen.emplace(c.source_id, c.target_id).second) out.push_back(c);
  }
  return out;
}

List reference_one(const QuarnVector& v, const Others& others, const AutoRelationshipConfig& cfg) {
  List all;
  const auto append = [&](const List& found) { all.insert(all.end(), found.begin(), found.end()); };
  if (cfg.lists(A::Similarity)) append(similarity(v, others, cfg));
  if (cfg.lists(A::Metadata)) append(metadata(v, others, cfg));
  if (cfg.lists(A::Temporal)) append(temporal(v, others, cfg));
  if (cfg.lists(A::Hierarchical)) append(hierarchical(v, others, cfg));
  keep_confident(all, cfg.min_confidence);
  all = dedupe(all);
  rank(all, false);
  cut(all, cfg.max_relationships_per_vector);
  return all;
}

// others_of lists every vector of `in_order` but the one at `at`, in their order.
Others others_of(const std::vector<QuarnVector>& in_order, size_t at) {
  Others others;
  for (size_t j = 0; j < in_order.size(); ++j) {
    if (j != at) others.push_back(&in_order[j]);
  }
  return others;
}

List reference_batch(const std::vector<QuarnVector>& in_order, const AutoRelationshipConfig& cfg) {
  List all;
  for (size_t i = 0; i < in_order.size(); ++i) {
    const List found = reference_one(in_order[i], others_of(in_order, i), cfg);
    all.insert(all.end(), found.begin(), found.end());
  }
  keep_confident(all, cfg.min_confidence);
  all = dedupe(all);
  rank(all, false);
  return all;
}

// Candidates compared field by field, floats by their bits.
using Row = std::tuple<std::string, std::string, RelationshipType, uint32_t, uint32_t, A, uint32_t>;

// storable is what storing `proposed` keeps: the store refuses a NaN strength.
List storable(List proposed) {
  std::erase_if(proposed, [](const RelationshipCandidate& c) { return std::isnan(c.strength); });
  return proposed;
}

std::vector<Row> rows(const List& list) {
  std::vector<Row> out;
  for (const auto& c : list) {
    out.emplace_back(c.source_id, c.target_id, c.relationship_type,
                     std::bit_cast<uint32_t>(c.strength), std::bit_cast<uint32_t>(c.confidence),
                     c.algorithm, std::bit_cast<uint32_t>(c.score));
  }
  return out;
}

// ---- Random stores. ----

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }

  // embedding draws four small whole numbers, not all zero, and pads them with zeros to
  // `dimension`: wider rows only change how many of them fit in a block of the store.
  std::vector<float> embedding(size_t dimension = 4) {
    std::vector<float> e(dimension);
    for (size_t i = 0; i < 4; ++i) e[i] = static_cast<float>(below(5)) - 2.0f;
    if (std::all_of(e.begin(), e.end(), [](float x) { return x == 0.0f; })) e[0] = 1.0f;
    return e;
  }

  JsonValue metadata(const std::vector<std::string>& ids) {
    JsonValue m = JsonValue::object();
    static const char* kCategories[] = {"news", "sport", "News", "art", "science"};
    if (chance(70)) m["category"] = kCategories[below(5)];
    if (chance(10)) m["category"] = static_cast<int>(below(3));              // mistyped
    if (chance(10) && !ids.empty()) m["category"] = ids[below(ids.size())];  // names a vector
    if (chance(30)) m["type"] = chance(50) ? "a" : "b";
    if (chance(15)) m["class"] = JsonValue::array({"x"});  // mistyped
    for (const char* field : {"tags", "keywords", "labels"}) {
      if (!chance(field[0] == 't' ? 70 : 25)) continue;
      if (chance(10)) {
        m[field] = "t1";  // not a list
        continue;
      }
      JsonValue tags = JsonValue::array();
      const size_t count = below(5);
      for (size_t i = 0; i < count; ++i) {
        const size_t t = below(8);
        tags.push_back((chance(20) ? "T" : "t") + std::to_string(t));  // repeats and case
        if (chance(10)) tags.push_back(static_cast<int>(t));
      }
      m[field] = tags;
    }
    if (chance(25) && !ids.empty()) m["parent"] = ids[below(ids.size())];
    if (chance(15) && !ids.empty()) m["parent_id"] = chance(80) ? ids[below(ids.size())] : "none";
    if (chance(10)) m["parent"] = 7;  // mistyped
    // Times: a few days around one instant, whole seconds and fractions, as text and numbers.
    if (chance(75)) {
      const int64_t second = 1'700'000'000 + static_cast<int64_t>(below(4 * 86400));
      switch (below(4)) {
        case 0:
          m["timestamp"] = second;
          break;
        case 1:
          m["timestamp"] = "not a time";
          m["date"] = second - 3600;
          break;
        case 2:
          m["created_at"] = "2023-11-1" + std::to_string(4 + below(4)) + "T0" +
                            std::to_string(below(10)) + ":00:00." + std::to_string(below(10)) + "Z";
          break;
        default:
          m["time"] = 1.5;  // mistyped
      }
    }
    if (chance(60)) {
      std::string path;
      const size_t depth = 1 + below(4);
      for (size_t i = 0; i < depth; ++i) {
        if (i > 0) path += "/";
        if (!chance(10)) path += std::string(1, static_cast<char>('a' + below(3)));  // or empty
      }
      m["category_path"] = path;
    }
    if (chance(20)) m["parent_category"] = chance(50) ? "p" : "q";
    return m;
  }

  AutoRelationshipConfig config() {
    AutoRelationshipConfig c = testing::config_with({});
    for (A kind : {A::Similarity, A::Metadata, A::Temporal, A::Hierarchical}) {
      if (chance(60)) c.algorithms.push_back(kind);
    }
    if (c.algorithms.empty()) c.algorithms.push_back(A::Metadata);
    static const uint64_t kCandidates[] = {0, 1, 3, 7, 1000};
    static const uint64_t kPerVector[] = {0, 1, 2, 5, 10, 1000};
    c.max_analysis_candidates = kCandidates[below(5)];
    c.max_relationships_per_vector = kPerVector[below(6)];
    c.min_confidence = chance(50) ? 0.5f : (chance(50) ? 0.0f : 0.3f);
    c.similarity_threshold = chance(50) ? 0.3f : 0.7f;
    c.metadata_config.min_shared_tags = below(3);
    if (chance(20)) c.metadata_config.category_match_strength = 0.4f;
    // A negative weight makes every tag proposal rank below the category ones; a weight above 1
    // lets tag proposals outrank them.
    if (chance(20)) c.metadata_config.tag_weight = chance(50) ? -0.5f : 1.5f;
    static const int64_t kWindows[] = {0, 59, 3600, 86400, 3 * 86400, -1};
    c.temporal_config.window_secs = kWindows[below(6)];
    // Factors that saturate, flatten or invert the strength order, or make it NaN.
    static const float kFactors[] = {1.5f, 0.0f, -0.5f, std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity()};
    if (chance(30)) c.temporal_config.strength_factor = kFactors[below(5)];
    return c;
  }

  // keys gives the configuration other keys to read: for each key list, some of the keys the
  // metadata may hold (some of the wrong kind), in some order, possibly none.
  void keys(AutoRelationshipConfig& c) {
    const auto some_of = [&](std::vector<std::string> pool) {
      std::shuffle(pool.begin(), pool.end(), rng_);
      std::erase_if(pool, [&](const std::string&) { return chance(40); });
      return pool;
    };
    MetadataAnalyzerConfig& m = c.metadata_config;
    m.category_fields = some_of({"category", "type", "class", "parent_category", "parent"});
    m.tag_fields = some_of({"tags", "keywords", "labels", "category"});
    m.parent_fields = some_of({"parent", "parent_id", "category", "type"});
    c.temporal_config.timestamp_fields = some_of({"timestamp", "created_at", "date", "time"});
  }

  // other_settings is a configuration under which detection derives other values from the
  // metadata than under `base`: other keys, other analyzers, or both.
  AutoRelationshipConfig other_settings(const AutoRelationshipConfig& base) {
    const AutoRelationshipEngine before(base);
    for (;;) {
      AutoRelationshipConfig c = chance(50) ? base : config();
      if (chance(60)) keys(c);
      if (*AutoRelationshipEngine(c).derivation_settings() != *before.derivation_settings()) {
        return c;
      }
    }
  }

 private:
  std::mt19937 rng_;
};

// ---- The checks. ----

std::vector<QuarnVector> stored_in_order(const QuarnDB& db) {
  std::vector<QuarnVector> out;
  for (const std::string& id : db.vector_storage().list_vector_ids()) {
    out.push_back(*db.vector_storage().get_vector(id));
  }
  return out;
}

// forget removes the relationships a detection stored, so the next one starts from none.
void forget(const QuarnDB& db, const List& created) {
  for (const auto& c : created) db.remove_relationship(c.source_id, c.target_id);
}

// forget_all removes every stored relationship.
void forget_all(const QuarnDB& db) {
  for (const QuarnRelationship& r : db.relationship_storage().all_relationships()) {
    db.remove_relationship(r.source_id, r.target_id);
  }
}

// check_one runs detection for the stored vector in_order[at] through the database, under the
// installed engine configured by `cfg`, expects exactly what the reference proposes over the
// store in its order, and forgets what it stored. It adds the count proposed to `proposed`.
void check_one(const QuarnDB& db, const std::vector<QuarnVector>& in_order, size_t at,
               const AutoRelationshipConfig& cfg, size_t& proposed) {
  const List expected = reference_one(in_order[at], others_of(in_order, at), cfg);
  auto created = db.detect_relationships(in_order[at].id);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(rows(*created), rows(storable(expected))) << "vector " << in_order[at].id;
  forget(db, *created);
  proposed += expected.size();
}

TEST(IndexedDetection, ProposesWhatEveryPairComparedProposes) {
  size_t checked_one = 0;
  size_t proposed = 0;
  for (uint32_t round = 0; round < 60; ++round) {
    Generator gen(round);
    auto db = QuarnDB::create(4);
    std::vector<std::string> ids;
    const size_t n = 1 + gen.below(45);
    for (size_t i = 0; i < n; ++i) {
      std::string id = "v" + std::to_string(i);
      ASSERT_TRUE(db->add_vector(id, gen.embedding(), gen.metadata(ids).get<Metadata>(), false));
      ids.push_back(id);
    }
    for (int run = 0; run < 4; ++run) {
      // Removals and replaced metadata between runs (replacements may name removed vectors).
      for (size_t k = gen.below(4); k > 0 && !ids.empty(); --k) {
        const size_t at = gen.below(ids.size());
        if (gen.chance(40)) {
          db->remove_vector(ids[at]);
          ids.erase(ids.begin() + static_cast<ptrdiff_t>(at));
        } else {
          ASSERT_TRUE(db->update_vector_metadata(ids[at], gen.metadata(ids).get<Metadata>()));
        }
      }
      const AutoRelationshipConfig cfg = gen.config();
      db->enable_auto_relationships(cfg);
      const std::vector<QuarnVector> in_order = stored_in_order(*db);
      SCOPED_TRACE(::testing::Message() << "round " << round << " run " << run);

      // Through the database, over the store in its order.
      for (size_t i = 0; i < in_order.size(); ++i) {
        ASSERT_NO_FATAL_FAILURE(check_one(*db, in_order, i, cfg, proposed));
        ++checked_one;
      }
      auto batch = db->batch_detect_relationships();
      ASSERT_TRUE(batch);
      ASSERT_EQ(rows(*batch), rows(storable(reference_batch(in_order, cfg))));
      forget(*db, *batch);

      // Through the engine, over a map in its iteration order.
      const VectorMap map = testing::map_of(in_order);
      std::vector<QuarnVector> in_map_order;
      for (const auto& [id, v] : map) in_map_order.push_back(v);
      const AutoRelationshipEngine engine(cfg);
      ASSERT_EQ(rows(engine.analyze_batch(map, cfg)), rows(reference_batch(in_map_order, cfg)));
      if (!in_map_order.empty()) {
        const QuarnVector& v = in_map_order[gen.below(in_map_order.size())];
        VectorMap others_map = map;
        others_map.erase(v.id);
        Others others;
        for (const auto& [id, o] : others_map) others.push_back(&o);
        ASSERT_EQ(rows(engine.analyze_vector(v, others_map, cfg)),
                  rows(reference_one(v, others, cfg)));
      }
    }
  }
  // The random stores must exercise the rules, not only agree on finding nothing.
  EXPECT_GT(checked_one, 1000u);
  EXPECT_GT(proposed, 2000u);
}

// The analysed vector among the others under its own identifier is left out, whichever index
// would find it.
TEST(IndexedDetection, AnalysedVectorAmongOthersIsSkipped) {
  const QuarnVector v = testing::meta(
      "a", {{"category", "a"}, {"tags", {"x"}}, {"parent", "a"}, {"category_path", "a/b"}});
  const VectorMap others = testing::map_of(
      {v, testing::meta("b", {{"category", "a"}, {"tags", {"x"}}, {"category_path", "a"}})});
  AutoRelationshipConfig cfg = testing::config_with({A::Metadata, A::Temporal, A::Hierarchical});
  cfg.min_confidence = 0.0f;
  const AutoRelationshipEngine engine(cfg);
  for (const auto& c : engine.analyze_vector(v, others, cfg)) {
    EXPECT_NE(c.source_id, c.target_id);
  }
  EXPECT_FALSE(engine.analyze_vector(v, others, cfg).empty());
}

// Under a negative tag weight, a tag proposal's score is not bounded by those of no overlap and
// of full overlap once rounded: with this weight both score at most 0, while an overlap of 2 in 3
// scores above 0. So a category match scoring 0, met in a shard before the tag match, must not
// settle the metadata analyzer's choice for one stored vector. The shards' order is random, so
// several stores are tried.
TEST(IndexedDetection, NegativeTagWeightLeavesTagMatchesToBeRanked) {
  AutoRelationshipConfig cfg = testing::config_with({A::Metadata});
  cfg.max_relationships_per_vector = 1;
  cfg.min_confidence = 0.0f;
  cfg.metadata_config.category_match_strength = 0.0f;
  cfg.metadata_config.tag_weight = -0x1.555554p-1f;
  ASSERT_GT(MetadataAnalyzer::tag_proposal(2, 2, 3, cfg).score, 0.0f);
  ASSERT_LE(MetadataAnalyzer::tag_proposal(0, 1, 1, cfg).score, 0.0f);
  ASSERT_LE(MetadataAnalyzer::tag_proposal(1, 1, 1, cfg).score, 0.0f);
  size_t proposed = 0;
  for (int store = 0; store < 4; ++store) {
    auto db = QuarnDB::create(1);
    const auto add = [&](const std::string& id, JsonValue metadata) {
      return db->add_vector(id, std::vector<float>{1.0f}, metadata.get<Metadata>(), false);
    };
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(add("c" + std::to_string(i), {{"category", "news"}}));
    ASSERT_TRUE(add("tagged", {{"tags", {"a", "b", "z"}}}));
    ASSERT_TRUE(add("x", {{"category", "news"}, {"tags", {"a", "b"}}}));
    db->enable_auto_relationships(cfg);
    const std::vector<QuarnVector> in_order = stored_in_order(*db);
    const auto x = std::find_if(in_order.begin(), in_order.end(),
                                [](const QuarnVector& v) { return v.id == "x"; });
    ASSERT_NO_FATAL_FAILURE(
        check_one(*db, in_order, static_cast<size_t>(x - in_order.begin()), cfg, proposed));
  }
  EXPECT_EQ(proposed, 4u);
}

// ---- Stores that change after detection ran. ----

// What a stored relationship keeps of the candidate it was made from, floats by their bits.
using Link = std::tuple<std::string, std::string, RelationshipType, uint32_t>;

std::vector<Link> links(const List& list) {
  std::vector<Link> out;
  for (const auto& c : list) {
    out.emplace_back(c.source_id, c.target_id, c.relationship_type,
                     std::bit_cast<uint32_t>(c.strength));
  }
  return out;
}

std::vector<Link> links(const std::vector<QuarnRelationship>& stored) {
  std::vector<Link> out;
  for (const auto& r : stored) {
    out.emplace_back(r.source_id, r.target_id, r.relationship_type,
                     std::bit_cast<uint32_t>(r.strength));
  }
  return out;
}

// expect_written expects the store, read as `in_order`, to hold exactly the vectors of `written`
// with the metadata written last: the reference reads the store, so the store itself is checked
// against what the test wrote.
void expect_written(const std::vector<QuarnVector>& in_order,
                    const std::map<std::string, Metadata>& written) {
  ASSERT_EQ(in_order.size(), written.size());
  for (const QuarnVector& v : in_order) {
    const auto it = written.find(v.id);
    ASSERT_NE(it, written.end()) << v.id;
    ASSERT_EQ(v.metadata, it->second) << v.id;
  }
}

// own_id is the identifier `n` of thread `t`.
std::string own_id(int t, size_t n) { return "t" + std::to_string(t) + "-" + std::to_string(n); }

// ChangingStore drives one database through random adds, removals and metadata replacements
// under an installed engine (or none), and remembers the metadata each stored vector was given,
// so that a check compares the store with what was written before it compares detection over it
// with the reference.
class ChangingStore {
 public:
  ChangingStore(Generator& gen, size_t dimension)
      : gen_(gen), dimension_(dimension), db_(QuarnDB::create(dimension)) {}

  // install makes `cfg` the installed engine's configuration, or disables detection for nothing.
  void install(const std::optional<AutoRelationshipConfig>& cfg) {
    cfg_ = cfg;
    if (cfg) {
      db_->enable_auto_relationships(*cfg);
    } else {
      db_->disable_auto_relationships();
    }
  }

  // add stores a new vector, or one removed earlier again, with metadata that may name any
  // vector ever stored; `detect` asks for detection as it is added.
  void add(bool detect) {
    std::string id;
    if (!removed_.empty() && gen_.chance(25)) {
      id = take(removed_);
    } else {
      id = "v" + std::to_string(ever_.size());
      ever_.push_back(id);
    }
    const std::optional<Metadata> metadata = some_metadata();
    ASSERT_TRUE(db_->add_vector(id, gen_.embedding(dimension_), metadata, detect)) << id;
    stored_.push_back(id);
    kept_[id] = metadata.value_or(Metadata{});
    if (detect) {
      ASSERT_NO_FATAL_FAILURE(expect_detected_on_add(id));
    }
  }

  // change makes `count` random changes: adds (half of them detecting, given `detecting`),
  // removals of random vectors, replacements of their metadata (some by none).
  void change(size_t count, bool detecting = true) {
    for (; count > 0; --count) {
      const size_t kind = stored_.empty() ? 0 : gen_.below(10);
      if (kind < 4) {
        ASSERT_NO_FATAL_FAILURE(add(detecting && gen_.chance(50)));
      } else if (kind < 7) {
        const std::string id = take(stored_);
        db_->remove_vector(id);
        kept_.erase(id);
        removed_.push_back(id);
      } else {
        const std::string& id = stored_[gen_.below(stored_.size())];
        const std::optional<Metadata> metadata = some_metadata();
        ASSERT_TRUE(db_->update_vector_metadata(id, metadata.value_or(Metadata{}))) << id;
        kept_[id] = metadata.value_or(Metadata{});
      }
    }
  }

  // check expects the store to hold what was written, then one-vector detection under the
  // installed engine to propose exactly what the reference proposes, for `sample` stored vectors
  // picked at random (every one when there are no more).
  void check(size_t sample, size_t& proposed) {
    ASSERT_TRUE(cfg_);
    const std::vector<QuarnVector> in_order = stored_in_order(*db_);
    ASSERT_NO_FATAL_FAILURE(expect_written(in_order, kept_));
    const bool every = in_order.size() <= sample;
    for (size_t k = 0; k < std::min(sample, in_order.size()); ++k) {
      const size_t at = every ? k : gen_.below(in_order.size());
      ASSERT_NO_FATAL_FAILURE(check_one(*db_, in_order, at, *cfg_, proposed));
    }
  }

 private:
  // take removes a random identifier from `ids` and returns it.
  std::string take(std::vector<std::string>& ids) {
    const size_t at = gen_.below(ids.size());
    std::string id = std::move(ids[at]);
    ids[at] = std::move(ids.back());
    ids.pop_back();
    return id;
  }

  std::optional<Metadata> some_metadata() {
    if (gen_.chance(5)) return std::nullopt;
    if (gen_.chance(5)) return Metadata{};
    return gen_.metadata(ever_).get<Metadata>();
  }

  // expect_detected_on_add expects the relationships stored by detection on adding `id` (the
  // store held none before) to be the reference's proposals in order, then forgets them.
  void expect_detected_on_add(const std::string& id) {
    const std::vector<QuarnRelationship> stored = db_->relationship_storage().all_relationships();
    forget_all(*db_);
    if (!cfg_) {
      ASSERT_TRUE(stored.empty()) << id;
      return;
    }
    const std::vector<QuarnVector> in_order = stored_in_order(*db_);
    const auto it = std::find_if(in_order.begin(), in_order.end(),
                                 [&](const QuarnVector& v) { return v.id == id; });
    ASSERT_NE(it, in_order.end()) << id;
    const auto at = static_cast<size_t>(it - in_order.begin());
    ASSERT_EQ(links(stored), links(storable(reference_one(*it, others_of(in_order, at), *cfg_))))
        << "added " << id;
  }

  Generator& gen_;
  size_t dimension_;
  std::shared_ptr<QuarnDB> db_;
  std::optional<AutoRelationshipConfig> cfg_;
  std::vector<std::string> ever_;    // every identifier ever stored, in the order first stored
  std::vector<std::string> stored_;  // the identifiers stored now, in no order
  std::vector<std::string> removed_;
  std::map<std::string, Metadata> kept_;  // the metadata each stored vector was given
};

// Detection for one vector runs under an engine first, and only then does the store change:
// adds (half detecting as they add, checked too), removals from stores of hundreds of vectors,
// so that shards hold several rows and the last row of a shard moves into each hole, replaced
// metadata, an engine reading other keys or running other analyzers installed (and the store
// changing under it) before the first comes back, detection disabled while the store changes and
// enabled again. After each change, detection for a sample of the stored vectors must still
// propose what every pair compared proposes.
TEST(IndexedDetection, FollowsTheStoreThroughChanges) {
  constexpr size_t kSample = 10;
  size_t proposed = 0;
  for (uint32_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    Generator gen(1000 + round);
    // Rows of 4 096 floats fit three to a block, so shards span several blocks and a removal
    // moves a row from one block into another.
    ChangingStore store(gen, round % 2 == 0 ? 4 : 4096);
    AutoRelationshipConfig cfg = gen.config();
    if (gen.chance(50)) gen.keys(cfg);
    if (!cfg.lists(A::Metadata) && !cfg.lists(A::Temporal) && !cfg.lists(A::Hierarchical)) {
      cfg.algorithms.push_back(A::Metadata);
    }
    // Long lists show every match; short ones, that the first matches in the store's order are
    // the ones taken.
    static const uint64_t kPerVector[] = {1000, 3, 10, 1000};
    cfg.max_relationships_per_vector = kPerVector[round];
    for (size_t n = 100 + gen.below(250); n > 0; --n) ASSERT_NO_FATAL_FAILURE(store.add(false));
    store.install(cfg);
    ASSERT_NO_FATAL_FAILURE(store.check(kSample, proposed));
    for (int step = 0; step < 10; ++step) {
      SCOPED_TRACE(::testing::Message() << "step " << step);
      switch (gen.below(4)) {
        case 0:
        case 1:
          // Now and then an engine of the same settings replaces the installed one.
          if (gen.chance(25)) store.install(cfg);
          ASSERT_NO_FATAL_FAILURE(store.change(1 + gen.below(40)));
          break;
        case 2: {
          // The store changes under the other engine, which may or may not run meanwhile.
          const AutoRelationshipConfig other = gen.other_settings(cfg);
          store.install(other);
          if (gen.chance(50)) {
            ASSERT_NO_FATAL_FAILURE(store.check(kSample, proposed));
            ASSERT_NO_FATAL_FAILURE(store.change(gen.below(40)));
            ASSERT_NO_FATAL_FAILURE(store.check(kSample / 2, proposed));
          } else {
            ASSERT_NO_FATAL_FAILURE(store.change(1 + gen.below(40), /*detecting=*/false));
          }
          store.install(cfg);
          break;
        }
        default:
          store.install(std::nullopt);
          ASSERT_NO_FATAL_FAILURE(store.change(gen.below(40)));
          store.install(cfg);
      }
      ASSERT_NO_FATAL_FAILURE(store.check(kSample, proposed));
    }
  }
  EXPECT_GT(proposed, 500u);
}

// Writers race on one database with detection on: each of four threads adds vectors (detecting as
// it adds), removes them, replaces their metadata and runs detection for them, on identifiers of
// its own, while the first thread now and then installs an engine reading other keys or running
// other analyzers, or disables detection, and at the end puts the first engine back. Once they are
// done and the relationships they made are removed, detection for every stored vector must
// propose exactly what every pair compared proposes: whatever detection keeps about the store
// must have followed every change, whichever order they came in. Run under ThreadSanitizer by
// `make test-tsan`.
TEST(IndexedDetectionThreads, RacingWritersLeaveDetectionExact) {
  constexpr int kThreads = 4;
  constexpr size_t kOwnIds = 50;
  constexpr int kOperations = 600;
  size_t proposed = 0;
  for (uint32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    Generator setup(2000 + round);
    AutoRelationshipConfig cfg = setup.config();
    setup.keys(cfg);
    cfg.algorithms = {A::Similarity, A::Metadata, A::Temporal, A::Hierarchical};
    cfg.max_relationships_per_vector = round == 0 ? 1000 : 5;
    const AutoRelationshipConfig other = setup.other_settings(cfg);
    auto db = QuarnDB::create(4);
    db->enable_auto_relationships(cfg);
    // Metadata may name any thread's vectors, stored or not.
    std::vector<std::string> every;
    for (int t = 0; t < kThreads; ++t) {
      for (size_t n = 0; n < kOwnIds; ++n) every.push_back(own_id(t, n));
    }
    std::vector<std::map<std::string, Metadata>> kept(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Generator gen(3000 + 10 * round + static_cast<uint32_t>(t));
        start.arrive_and_wait();
        std::map<std::string, Metadata>& mine = kept[static_cast<size_t>(t)];
        for (int op = 0; op < kOperations; ++op) {
          const std::string id = own_id(t, gen.below(kOwnIds));
          switch (gen.below(10)) {
            case 0:
            case 1:
            case 2:
            case 3: {
              Metadata m = gen.metadata(every).get<Metadata>();
              const bool added = db->add_vector(id, gen.embedding(), m, true).has_value();
              ASSERT_EQ(added, !mine.contains(id)) << id;
              if (added) mine[id] = std::move(m);
              break;
            }
            case 4:
            case 5:
              db->remove_vector(id);
              mine.erase(id);
              break;
            case 6:
            case 7: {
              Metadata m = gen.metadata(every).get<Metadata>();
              const bool replaced = db->update_vector_metadata(id, m).has_value();
              ASSERT_EQ(replaced, mine.contains(id)) << id;
              if (replaced) mine[id] = std::move(m);
              break;
            }
            case 8:
              // The engine may be off at the moment, and the vector not stored.
              ASSERT_TRUE(testing::succeeded_or_raced(db->detect_relationships(id)));
              break;
            default:
              if (t != 0) break;
              switch (gen.below(3)) {
                case 0:
                  db->enable_auto_relationships(other);
                  break;
                case 1:
                  db->disable_auto_relationships();
                  break;
                default:
                  db->enable_auto_relationships(cfg);
              }
          }
        }
        if (t == 0) db->enable_auto_relationships(cfg);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    forget_all(*db);
    std::map<std::string, Metadata> written;
    for (const auto& mine : kept) written.insert(mine.begin(), mine.end());
    const std::vector<QuarnVector> in_order = stored_in_order(*db);
    ASSERT_NO_FATAL_FAILURE(expect_written(in_order, written));
    for (size_t i = 0; i < in_order.size(); ++i) {
      ASSERT_NO_FATAL_FAILURE(check_one(*db, in_order, i, cfg, proposed));
    }
  }
  EXPECT_GT(proposed, 500u);
}

// Keys of long texts view the stored metadata's bytes. A detection reading them while other
// threads replace the metadata or remove the vector must still read live bytes: the ASan run of
// this test fails on any read of a freed record.
TEST(IndexedDetectionThreads, LongTextKeysStayValidWhileTheirRecordsAreReplaced) {
  constexpr int kWriters = 3;
  constexpr uint64_t kIds = 24;
  constexpr int kOperations = 400;
  AutoRelationshipConfig cfg;
  cfg.enabled = true;
  cfg.algorithms = {A::Metadata, A::Temporal, A::Hierarchical};
  cfg.max_relationships_per_vector = 1000;
  auto db = QuarnDB::create(2);
  db->enable_auto_relationships(cfg);
  // Texts longer than a key holds in itself, each shared by a few vectors.
  const auto text = [](const char* what, uint64_t n) {
    return std::string(what) + " held by a few vectors and too long to copy " +
           std::to_string(n % 4);
  };
  const auto metadata = [&](uint64_t n) {
    return Metadata{{"category", text("category", n)},
                    {"parent", text("parent", n + 1)},
                    {"tags", JsonValue::array({text("tag", n), text("tag", n + 2)})},
                    {"category_path", text("top", n) + "/" + text("leaf", n)},
                    {"timestamp", "2024-03-01T12:00:00Z"}};
  };
  const auto id_of = [&](uint64_t n) { return "v" + std::to_string(n % kIds); };
  for (uint64_t n = 0; n < kIds; ++n) {
    ASSERT_TRUE(db->add_vector(id_of(n), std::vector<float>{1, float(n)}, metadata(n), false));
  }
  std::atomic<bool> done{false};
  std::latch start(kWriters + 1);
  std::thread detector([&] {
    start.arrive_and_wait();
    for (uint64_t n = 0; !done.load(); ++n) {
      EXPECT_TRUE(testing::succeeded_or_raced(n % 2 == 1 ? db->detect_relationships(id_of(n))
                                                         : db->batch_detect_relationships()));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t));
      start.arrive_and_wait();
      for (int op = 0; op < kOperations; ++op) {
        const uint64_t n = rng();
        const std::string id = id_of(n);
        switch (n % 3) {
          case 0:
            (void)db->update_vector_metadata(id, metadata(n >> 8));
            break;
          case 1:
            db->remove_vector(id);
            break;
          default:
            (void)db->add_vector(id, std::vector<float>{1, float(n % 7)}, metadata(n >> 8),
                                 n % 2 == 0);
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  detector.join();
  // What is stored is what the last writes left, read back whole.
  for (uint64_t n = 0; n < kIds; ++n) {
    if (const std::optional<QuarnVector> v = db->vector_storage().get_vector(id_of(n))) {
      EXPECT_EQ(v->metadata.size(), 5u);
    }
  }
}

}  // namespace
}  // namespace quarndb
