#include "core/search_engine.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>

#include "core/database.hpp"

namespace quarndb {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::shared_ptr<QuarnDB> make_db(std::optional<uint64_t> dimension = 2) {
  DatabaseConfig config;
  config.dimension = dimension;
  config.auto_dimension = !dimension;
  config.auto_normalize = false;
  config.enable_logging = false;
  return QuarnDB::with_config(config);
}

void add(const QuarnDB& db, const std::string& id, std::vector<float> e, Metadata m = {}) {
  ASSERT_TRUE(db.add_vector(id, e, m, false)) << id;
}

void relate(const QuarnDB& db, const std::string& a, const std::string& b, float strength) {
  ASSERT_TRUE(db.add_relationship(a, b, RelationshipType::Semantic, strength, std::nullopt));
}

SearchOptions options(uint64_t top_k = 10) {
  SearchOptions o;
  o.top_k = top_k;
  return o;
}

// combined mirrors the ranking formula in 32-bit floats.
float combined(float r, float s, float w = 0.3f) { return r * w + s * (1.0f - w); }

std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.vector.id);
  return out;
}

// The store used by most cases: similarities to the query [1, 0] are a 1, b 0.6, c 0, d -1.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add(*db_, "a", {1, 0});
    add(*db_, "b", {0.6f, 0.8f});
    add(*db_, "c", {0, 1});
    add(*db_, "d", {-1, 0});
  }
  std::vector<SearchHit> run(const SearchOptions& o) {
    auto hits = db_->search(query_, o);
    EXPECT_TRUE(hits) << hits.error().message();
    return hits ? *hits : std::vector<SearchHit>{};
  }
  std::shared_ptr<QuarnDB> db_ = make_db();
  std::vector<float> query_{1, 0};
};

TEST(SearchErrors, ChecksRunInOrder) {
  auto db = make_db();
  add(*db, "a", {1, 0});
  struct Case {
    std::vector<float> query;
    uint64_t top_k;
    std::string expected;
  };
  const Case cases[] = {
      {{}, 0, "Validation error: Empty embedding vector"},
      {{kNaN, 1, 1},
       0,
       "Validation error: Invalid search parameter: Embedding contains non-finite value: NaN"},
      {{1, -INFINITY},
       0,
       "Validation error: Invalid search parameter: Embedding contains non-finite value: -inf"},
      {{1, 0, 0}, 0, "Invalid parameter: top_k = must be greater than 0"},
      {{1, 0, 0}, 1, "Validation error: Dimension mismatch: expected 2, got 3"},
  };
  for (const Case& c : cases) {
    auto result = db->search(c.query, options(c.top_k));
    ASSERT_FALSE(result) << c.expected;
    EXPECT_EQ(result.error().message(), c.expected);
  }
}

TEST(SearchErrors, EmptyStoreAnswersBeforeDimensionCheck) {
  auto db = make_db();
  auto hits = db->search(std::vector<float>{1, 2, 3}, options());
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  // Emptied again after holding a vector: still no dimension check.
  add(*db, "a", {1, 0});
  db->remove_vector("a");
  EXPECT_TRUE(db->search(std::vector<float>{1, 2, 3}, options()).value().empty());
}

TEST_F(SearchTest, ZeroQueryAnswersEmpty) {
  EXPECT_TRUE(db_->search(std::vector<float>{0, 0}, options())->empty());
}

TEST_F(SearchTest, DirectHitsRankBySimilarityTimesOneMinusWeight) {
  SearchOptions o = options();
  o.include_relationships = false;
  const auto hits = run(o);
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"a", "b", "c"}));  // d is below threshold 0
  EXPECT_EQ(hits[0].combined_score, combined(0, 1.0f));
  EXPECT_EQ(hits[1].similarity_score, 0.6f);
  EXPECT_EQ(hits[1].combined_score, combined(0, 0.6f));
  EXPECT_EQ(hits[2].combined_score, 0.0f);
  for (const auto& h : hits) {
    EXPECT_EQ(h.source, HitSource::Direct);
    EXPECT_EQ(h.hop_count, 0u);
    EXPECT_FALSE(h.relationship);
  }
}

TEST_F(SearchTest, ThresholdAndWeightExtremes) {
  SearchOptions o = options();
  o.similarity_threshold = kNaN;
  EXPECT_TRUE(run(o).empty());
  o.similarity_threshold = -2.0f;
  EXPECT_EQ(run(o).size(), 4u);
  o.relationship_weight = 2.0f;  // 1 - w is negative: the ranking reverses
  EXPECT_EQ(ids(run(o)), (std::vector<std::string>{"d", "c", "b", "a"}));
  o.relationship_weight = kNaN;  // NaN scores must not break the ranking
  EXPECT_EQ(run(o).size(), 4u);
}

TEST_F(SearchTest, HopOneScoresStrengthAndHopAtLimitScoresZero) {
  relate(*db_, "a", "d", 0.8f);
  add(*db_, "e", {-1, 0});
  relate(*db_, "d", "e", 0.9f);
  const auto hits = run(options());
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  const SearchHit& d = hits[3];
  EXPECT_EQ(d.source, HitSource::Relationship);
  EXPECT_EQ(d.hop_count, 1u);
  ASSERT_TRUE(d.relationship);
  EXPECT_EQ(d.relationship->source_id, "a");
  EXPECT_EQ(d.combined_score, combined((1.0f - 1.0f / 2.0f) * 0.8f, -1.0f));
  const SearchHit& e = hits[4];
  EXPECT_EQ(e.hop_count, 2u);
  EXPECT_FALSE(e.relationship);
  EXPECT_EQ(e.combined_score, combined(0.0f, -1.0f));
}

TEST_F(SearchTest, EachHopOneHitCarriesItsOwnRelationship) {
  ASSERT_TRUE(db_->add_relationship("a", "b", RelationshipType::Semantic, 0.2f, std::nullopt));
  ASSERT_TRUE(db_->add_relationship("a", "c", RelationshipType::Causal, 0.4f, std::nullopt));
  ASSERT_TRUE(db_->add_relationship("a", "d", RelationshipType::Temporal, 0.6f, std::nullopt));
  for (const bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    SearchOptions o = options();
    if (filtered) {
      o.relationship_types =
          std::vector<RelationshipType>{RelationshipType::Causal, RelationshipType::Temporal};
    }
    const auto hits = run(o);
    ASSERT_EQ(ids(hits), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(hits[1].source, filtered ? HitSource::Direct : HitSource::Relationship);
    for (size_t i = filtered ? 2 : 1; i < hits.size(); ++i) {
      const SearchHit& hit = hits[i];
      ASSERT_EQ(hit.source, HitSource::Relationship) << hit.vector.id;
      ASSERT_TRUE(hit.relationship) << hit.vector.id;
      EXPECT_EQ(hit.relationship->source_id, "a");
      EXPECT_EQ(hit.relationship->target_id, hit.vector.id);
      EXPECT_EQ(hit.combined_score,
                combined(0.5f * hit.relationship->strength, hit.similarity_score));
    }
    EXPECT_EQ(hits[3].relationship->strength, 0.6f);
  }
}

TEST_F(SearchTest, MaxHopsZeroFindsNoRelationshipHits) {
  relate(*db_, "a", "d", 0.8f);
  SearchOptions o = options();
  o.max_hops = 0;
  EXPECT_EQ(ids(run(o)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SearchTest, StrictlyBetterRelationshipHitReplacesDirectHit) {
  relate(*db_, "a", "b", 1.0f);
  auto hits = run(options());
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(hits[1].source, HitSource::Relationship);
  EXPECT_EQ(hits[1].combined_score, combined(0.5f, 0.6f));
  ASSERT_TRUE(hits[1].relationship);

  // With weight 0 both hits of b score the same: the first one, the direct hit, stays.
  SearchOptions o = options();
  o.relationship_weight = 0.0f;
  hits = run(o);
  EXPECT_EQ(hits[1].vector.id, "b");
  EXPECT_EQ(hits[1].source, HitSource::Direct);
}

TEST_F(SearchTest, TypeFilterAndMetadataFilter) {
  ASSERT_TRUE(db_->add_relationship("a", "d", RelationshipType::Causal, 1.0f, std::nullopt));
  SearchOptions o = options();
  o.relationship_types = std::vector<RelationshipType>{RelationshipType::Semantic};
  EXPECT_EQ(run(o).size(), 3u);
  o.relationship_types = std::vector<RelationshipType>{};
  EXPECT_EQ(run(o).size(), 3u);
  o.relationship_types = std::vector<RelationshipType>{RelationshipType::Causal};
  EXPECT_EQ(run(o).size(), 4u);

  ASSERT_TRUE(db_->update_vector_metadata("b", Metadata{{"n", 1.0}}));
  ASSERT_TRUE(db_->update_vector_metadata("c", Metadata{{"n", 1}}));
  SearchOptions f = options();
  f.metadata_filter = Metadata{{"n", 1}};
  EXPECT_EQ(ids(run(f)), (std::vector<std::string>{"c"}));
  f.metadata_filter = Metadata{{"n", 1.0}};
  EXPECT_EQ(ids(run(f)), (std::vector<std::string>{"b"}));
  f.metadata_filter = Metadata{{"missing", nullptr}};
  EXPECT_TRUE(run(f).empty());
  f.metadata_filter = Metadata{};
  EXPECT_EQ(run(f).size(), 4u);
}

// The metadata filter applies to the best 2 × top_k candidates only, each as the scan read it,
// whatever the order the scan admitted and displaced candidates in: vector i scores higher the
// larger i is, and of the best six (44 to 49) only the even ones are kept.
TEST(SearchFilter, AppliesToTheBestCandidatesAfterTheCut) {
  const auto db = make_db();
  for (int i = 0; i < 50; ++i) {
    add(*db, "v" + std::to_string(i), {1.0f, 0.02f * static_cast<float>(i)},
        Metadata{{"even", i % 2 == 0}, {"low", i < 40}});
  }
  SearchOptions o = options(3);
  o.include_relationships = false;
  o.similarity_threshold = -1.0f;
  o.metadata_filter = Metadata{{"even", true}};
  const auto kept = db->search(std::vector<float>{0, 1}, o);
  ASSERT_TRUE(kept);
  EXPECT_EQ(ids(*kept), (std::vector<std::string>{"v48", "v46", "v44"}));
  // Matching vectors that the cut left out are not looked for.
  o.metadata_filter = Metadata{{"low", true}};
  EXPECT_TRUE(db->search(std::vector<float>{0, 1}, o)->empty());
}

TEST_F(SearchTest, HugeTopKKeepsEveryCandidateAndNoDuplicates) {
  relate(*db_, "a", "b", 1.0f);
  relate(*db_, "b", "a", 1.0f);
  relate(*db_, "c", "a", 1.0f);
  SearchOptions o = options(std::numeric_limits<uint64_t>::max());
  o.similarity_threshold = -1.0f;
  const auto hits = run(o);
  auto got = ids(hits);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(SearchTies, EqualSimilaritiesKeepVisitingOrder) {
  auto db = make_db();
  for (int i = 0; i < 40; ++i) add(*db, "v" + std::to_string(i), {1, 1});
  const auto map_order = db->vector_storage().list_vector_ids();
  SearchOptions o = options(5);
  o.include_relationships = false;
  const auto hits = db->search(std::vector<float>{1, 1}, o).value();
  EXPECT_EQ(ids(hits), std::vector<std::string>(map_order.begin(), map_order.begin() + 5));
}

TEST(SearchExpansion, OnlyTheFirstMinTopKAndTenHitsAreExpanded) {
  auto db = make_db();
  std::vector<SearchHit> direct;
  for (int i = 0; i < 12; ++i) {
    const std::string hub = "h" + std::to_string(i), leaf = "leaf" + std::to_string(i);
    add(*db, hub, {1, static_cast<float>(i) / 100});
    add(*db, leaf, {-1, 0});
    relate(*db, hub, leaf, 1.0f);
    direct.push_back(
        SearchHit{*db->vector_storage().get_vector(hub), std::nullopt, 0, 1, 1, HitSource::Direct});
  }
  SearchEngine engine(std::shared_ptr<const VectorStorage>(db, &db->vector_storage()),
                      std::shared_ptr<const RelationshipStorage>(db, &db->relationship_storage()));
  const std::vector<float> query{1, 0};
  for (uint64_t top_k : {3u, 20u}) {
    const auto reached = engine.expand_with_relationships(direct, query, options(top_k));
    const size_t expected = std::min<uint64_t>(top_k, 10);
    ASSERT_EQ(reached.size(), expected);
    for (size_t i = 0; i < expected; ++i)
      EXPECT_EQ(reached[i].vector.id, "leaf" + std::to_string(i));
  }
}

// A stored vector's norm is computed once when it is stored; the scan, the expansion and
// cosine_similarity must still give it exactly the score the kernel computes at query time. The
// dimension leaves a tail past the kernel's whole chunks, and the test also runs on the baseline
// build of the kernel (ctest's *_baseline_kernel run).
TEST(SearchScores, StoredVectorScoresTheSameBitsEverywhere) {
  constexpr size_t kDimension = 389;
  DatabaseConfig config = DatabaseConfig::from_dimension(kDimension);
  config.enable_logging = false;
  auto db = QuarnDB::with_config(config);
  std::mt19937 rng(21);
  std::normal_distribution<float> normal;
  const auto random_vector = [&] {
    std::vector<float> v(kDimension);
    for (float& x : v) x = normal(rng);
    return v;
  };
  for (int i = 0; i < 200; ++i) add(*db, "v" + std::to_string(i), random_vector());
  // Every vector points at the next: the best hits' neighbours come back through the expansion.
  for (int i = 0; i < 200; ++i) {
    relate(*db, "v" + std::to_string(i), "v" + std::to_string((i + 1) % 200), 0.5f);
  }
  for (int round = 0; round < 5; ++round) {
    const std::vector<float> query = random_vector();
    SearchOptions o = options(10);
    o.similarity_threshold = -1.0f;
    o.relationship_weight = 0.0f;
    const auto direct = db->search(query, [&] {
      SearchOptions d = o;
      d.include_relationships = false;
      d.top_k = 200;
      return d;
    }());
    ASSERT_TRUE(direct);
    ASSERT_EQ(direct->size(), 200u);
    std::map<std::string, float> scanned;
    for (const SearchHit& hit : *direct) {
      const float expected = cosine_similarity(hit.vector.embedding, query);
      ASSERT_EQ(std::bit_cast<uint32_t>(hit.similarity_score), std::bit_cast<uint32_t>(expected))
          << hit.vector.id;
      scanned[hit.vector.id] = hit.similarity_score;
    }
    const std::vector<SearchHit> first = {direct->begin(), direct->begin() + 10};
    SearchEngine engine(
        std::shared_ptr<const VectorStorage>(db, &db->vector_storage()),
        std::shared_ptr<const RelationshipStorage>(db, &db->relationship_storage()));
    const auto reached = engine.expand_with_relationships(first, query, o);
    ASSERT_FALSE(reached.empty());
    for (const SearchHit& hit : reached) {
      ASSERT_EQ(std::bit_cast<uint32_t>(hit.similarity_score),
                std::bit_cast<uint32_t>(scanned.at(hit.vector.id)))
          << hit.vector.id;
    }
  }
}

// A query whose squares overflow or underflow a float ranks the stored vectors as its unit-length
// copy does, with the same scores to within rounding; before, it scored 0 or found nothing.
TEST(SearchScores, ExtremeMagnitudeQueriesRankLikeTheirUnitCopies) {
  auto db = make_db(4);
  add(*db, "a", {1, 0, 0, 0});
  add(*db, "b", {0.6f, 0.8f, 0, 0});
  add(*db, "c", {0, 1, 0, 0});
  add(*db, "d", {-1, 0, 0.5f, 0});
  add(*db, "e", {0.1f, 0.1f, 0.1f, 0.9f});
  struct Case {
    std::vector<float> query;
    std::vector<float> unit;  // the same direction, of length 1
  };
  const Case cases[] = {
      {{1e-30f, 0, 0, 0}, {1, 0, 0, 0}},
      {{3e-25f, 4e-25f, 0, 0}, {0.6f, 0.8f, 0, 0}},
      {{0, 1e-20f, 0, 1e-20f}, {0, 0.70710677f, 0, 0.70710677f}},
      {{1e20f, 0, 0, 0}, {1, 0, 0, 0}},
      {{3e30f, 4e30f, 0, 0}, {0.6f, 0.8f, 0, 0}},
      {{-1e30f, 0, 1e30f, 0}, {-0.70710677f, 0, 0.70710677f, 0}},
      {{1e30f, 1e30f, 1e30f, 1e30f}, {0.5f, 0.5f, 0.5f, 0.5f}},
      // Mixed magnitudes: the tiny elements vanish next to the huge one, as they would in any
      // float computation of the unit copy.
      {{1e30f, 1e-30f, 0, 0}, {1, 0, 0, 0}},
      {{std::numeric_limits<float>::denorm_min(), 0, 0, 0}, {1, 0, 0, 0}},
      {{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), 0, 0},
       {0.70710677f, 0.70710677f, 0, 0}},
  };
  SearchOptions o = options(10);
  o.similarity_threshold = -1.0f;
  o.include_relationships = false;
  for (const Case& c : cases) {
    const auto extreme = db->search(c.query, o);
    const auto unit = db->search(c.unit, o);
    ASSERT_TRUE(extreme && unit);
    ASSERT_EQ(ids(*extreme), ids(*unit)) << c.query[0];
    for (size_t i = 0; i < unit->size(); ++i) {
      EXPECT_NEAR((*extreme)[i].similarity_score, (*unit)[i].similarity_score, 1e-6f)
          << c.query[0] << " " << (*unit)[i].vector.id;
    }
  }
  // Only a query of zeros still finds nothing.
  EXPECT_TRUE(db->search(std::vector<float>{0, -0.0f, 0, 0}, o)->empty());
}

// The filter's equality of one stored value `a` with a filter value `b`.
TEST(MetadataFilter, NumbersOfDifferentKindsNeverMatch) {
  struct Case {
    JsonValue a, b;
    bool equal;
  };
  const Case cases[] = {
      {1, 1.0, false},
      {1, 1u, true},
      {-1, -1, true},
      {0.0, -0.0, true},
      {std::nan(""), std::nan(""), false},
      {nullptr, nullptr, true},
      {true, 1, false},
      {"a", "a", true},
      {JsonValue::array({1, 2}), JsonValue::array({1, 2}), true},
      {JsonValue::array({1, 2}), JsonValue::array({1, 2.0}), false},
      {JsonValue{{"k", 1}}, JsonValue{{"k", 1.0}}, false},
      {JsonValue{{"k", 1}}, JsonValue{{"k", 1}, {"l", 2}}, false},
  };
  for (const Case& c : cases) {
    const std::string stored = pack_metadata(Metadata{{"k", c.a}});
    EXPECT_EQ(matches_metadata_filter(PackedObject::of(stored), Metadata{{"k", c.b}}), c.equal)
        << c.a << " " << c.b;
  }
}

TEST(CosineSimilarity, ZeroNormsAndLengthMismatch) {
  EXPECT_EQ(cosine_similarity(std::vector<float>{0, 0}, std::vector<float>{1, 0}), 0.0f);
  EXPECT_EQ(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 0, 0}), 0.0f);
  EXPECT_FLOAT_EQ(cosine_similarity(std::vector<float>{3, 4}, std::vector<float>{4, 3}), 0.96f);
}

}  // namespace
}  // namespace quarndb
