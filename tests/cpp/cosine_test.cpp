#include "core/cosine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/auto_relationships/engine.hpp"
#include "core/database.hpp"
#include "core/search_engine.hpp"
#include "core/similarity_kernel.hpp"
#include "detection_test_support.hpp"

namespace quarndb {
namespace {

using testing::config_with;
using testing::pairs;

// Four directions whose cosines with each query below lie well apart, and a twin of the first.
const std::vector<std::vector<double>> kDirections = {{1.0, 0.2, -0.3, 0.1, 0.0, 0.5},
                                                      {0.2, 1.0, 0.1, -0.4, 0.3, 0.0},
                                                      {-0.5, 0.1, 1.0, 0.2, -0.2, 0.1},
                                                      {0.0, -0.3, 0.2, 1.0, 0.4, -0.1},
                                                      {1.0, 0.2, -0.3, 0.1, 0.0, 0.5}};
const std::vector<std::string> kIds = {"a", "b", "c", "d", "twin"};

// Magnitude is how one stored vector's elements are scaled: a factor per element.
struct Magnitude {
  const char* name;
  std::vector<double> factors;
};

std::vector<Magnitude> magnitudes() {
  std::vector<Magnitude> out;
  for (double m : {1e-30, 1e-25, 1e-21, 1e-19, 1e-10, 1.0, 1e10, 1e19, 1e21, 1e25, 1e30}) {
    out.push_back({"uniform", std::vector<double>(6, m)});
  }
  // Elements of wildly different magnitudes within one vector: the largest decide the direction.
  out.push_back({"mixed large", {1e30, 1e-30, 3e29, 1.0, 1e-20, 2e29}});
  out.push_back({"mixed small", {1e-30, 3e-31, 1e-45, 2e-30, 1e-38, 5e-31}});
  out.push_back({"mixed both", {1e20, 1e-30, 1e19, 3e19, 1e-10, 1e20}});
  return out;
}

std::vector<float> scaled(const std::vector<double>& direction, const std::vector<double>& f) {
  std::vector<float> v(direction.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(direction[i] * f[i]);
  return v;
}

double exact_cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::vector<float> unit_copy(const std::vector<float>& v) {
  double squared = 0;
  for (float x : v) squared += double(x) * x;
  std::vector<float> unit(v.size());
  for (size_t i = 0; i < v.size(); ++i) unit[i] = static_cast<float>(v[i] / std::sqrt(squared));
  return unit;
}

// Store holds the stored vectors of one magnitude (or their unit-length copies) in a database that
// leaves embeddings as given.
struct Store {
  std::shared_ptr<QuarnDB> db;
  std::map<std::string, std::vector<float>> vectors;

  Store(const Magnitude& magnitude, bool unit, size_t count) {
    DatabaseConfig config = DatabaseConfig::from_dimension(6);
    config.auto_normalize = false;
    config.enable_logging = false;
    db = QuarnDB::with_config(config);
    for (size_t i = 0; i < count; ++i) {
      std::vector<float> v = scaled(kDirections[i], magnitude.factors);
      if (unit) v = unit_copy(v);
      EXPECT_TRUE(db->add_vector(kIds[i], v, std::nullopt, false));
      vectors[kIds[i]] = v;
    }
  }
};

const std::vector<std::vector<float>> kQueries = {
    {0.3f, -0.2f, 0.9f, 0.1f, 0.4f, -0.5f},
    {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -0.5f},
    {3e25f, -2e25f, 9e25f, 1e25f, 4e25f, -5e25f},
    {3e-25f, -2e-25f, 9e-25f, 1e-25f, 4e-25f, -5e-25f}};

constexpr double kTolerance = 2e-6;

// With auto_normalize off, a stored vector of any finite magnitude (even one whose squares
// overflow or underflow a float) scores and ranks in the search, the expansion and
// `cosine_similarity` like its unit-length copy: the cosine of the two directions.
TEST(Cosine, StoredVectorsOfEveryMagnitudeScoreLikeTheirUnitCopies) {
  for (const Magnitude& magnitude : magnitudes()) {
    SCOPED_TRACE(std::string(magnitude.name) + " " + std::to_string(magnitude.factors[0]));
    Store stored(magnitude, false, 4);
    Store unit(magnitude, true, 4);
    for (size_t i = 1; i < 4; ++i) {
      ASSERT_TRUE(stored.db->add_relationship("a", kIds[i], RelationshipType::Semantic, 0.5f,
                                              std::nullopt));
    }
    for (const std::vector<float>& query : kQueries) {
      SCOPED_TRACE(query[0]);
      SearchOptions options = SearchOptions::defaults(stored.db->config());
      options.include_relationships = false;
      options.similarity_threshold = -1.0f;
      const auto hits = stored.db->search(query, options);
      const auto unit_hits = unit.db->search(query, options);
      ASSERT_TRUE(hits && unit_hits);
      ASSERT_EQ(hits->size(), 4u);
      ASSERT_EQ(unit_hits->size(), 4u);
      for (size_t i = 0; i < 4; ++i) {
        const SearchHit& hit = (*hits)[i];
        EXPECT_EQ(hit.vector.id, (*unit_hits)[i].vector.id);
        EXPECT_NEAR(hit.similarity_score, exact_cosine(stored.vectors[hit.vector.id], query),
                    kTolerance)
            << hit.vector.id;
        // A query of ordinary magnitude is used as given, so the scan's score is
        // cosine_similarity's to the bit (an extreme one is scaled first and may round apart).
        if (std::fabs(query[0]) < 1e10f && std::fabs(query[0]) > 1e-10f) {
          EXPECT_EQ(hit.similarity_score, cosine_similarity(hit.vector.embedding, query));
        }
      }

      // The expansion scores the vectors it reaches as the scan does.
      SearchEngine engine(
          std::shared_ptr<const VectorStorage>(stored.db, &stored.db->vector_storage()),
          std::shared_ptr<const RelationshipStorage>(stored.db,
                                                     &stored.db->relationship_storage()));
      std::vector<SearchHit> from_a;
      from_a.push_back(SearchHit{*stored.db->vector_storage().get_vector("a"), std::nullopt, 0, 1,
                                 1, HitSource::Direct});
      const std::vector<SearchHit> reached =
          engine.expand_with_relationships(from_a, query, options);
      ASSERT_EQ(reached.size(), 3u);
      for (const SearchHit& hit : reached) {
        EXPECT_NEAR(hit.similarity_score, exact_cosine(stored.vectors[hit.vector.id], query),
                    kTolerance)
            << hit.vector.id;
      }
    }
    // cosine_similarity of two stored vectors, of one and a vector of another magnitude.
    const std::vector<float> ordinary = scaled(kDirections[2], std::vector<double>(6, 1.0));
    for (const auto& [id, v] : stored.vectors) {
      for (const auto& [other_id, w] : stored.vectors) {
        EXPECT_NEAR(cosine_similarity(v, w), exact_cosine(v, w), kTolerance) << id << other_id;
      }
      EXPECT_NEAR(cosine_similarity(v, ordinary), exact_cosine(v, ordinary), kTolerance) << id;
      EXPECT_NEAR(cosine_similarity(ordinary, v), exact_cosine(v, ordinary), kTolerance) << id;
    }
  }
}

// Detection relates vectors of any finite magnitude as it relates their unit-length copies, both
// for one vector (dot products computed from the store) and for the batch (computed by the
// analyzer); two identical vectors of extreme magnitude are related.
TEST(Cosine, DetectionRelatesVectorsOfEveryMagnitudeLikeTheirUnitCopies) {
  AutoRelationshipConfig detection = config_with({AlgorithmType::Similarity});
  detection.similarity_threshold = 0.3f;
  for (const Magnitude& magnitude : magnitudes()) {
    SCOPED_TRACE(std::string(magnitude.name) + " " + std::to_string(magnitude.factors[0]));
    for (bool batch : {false, true}) {
      SCOPED_TRACE(batch ? "batch" : "one vector");
      std::vector<RelationshipCandidate> found[2];
      for (int unit = 0; unit < 2; ++unit) {
        Store store(magnitude, unit == 1, 5);
        store.db->enable_auto_relationships(detection);
        auto created =
            batch ? store.db->batch_detect_relationships() : store.db->detect_relationships("a");
        ASSERT_TRUE(created);
        std::sort(created->begin(), created->end(), [](const auto& x, const auto& y) {
          return std::tie(x.source_id, x.target_id) < std::tie(y.source_id, y.target_id);
        });
        found[unit] = std::move(*created);
      }
      EXPECT_EQ(pairs(found[0]), pairs(found[1]));
      ASSERT_EQ(found[0].size(), found[1].size());
      EXPECT_FALSE(found[0].empty());
      bool twins_related = false;
      for (size_t i = 0; i < found[0].size(); ++i) {
        EXPECT_NEAR(found[0][i].strength, found[1][i].strength, kTolerance);
        EXPECT_NEAR(found[0][i].score, found[1][i].score, kTolerance);
        if (found[0][i].source_id == "a" && found[0][i].target_id == "twin") {
          twins_related = true;
          EXPECT_NEAR(found[0][i].strength, 1.0f, kTolerance);
        }
      }
      EXPECT_TRUE(twins_related);
    }
  }
}

// The kept norm of an ordinary embedding is the kernel's square root of its squared norm, so its
// scores keep their bits; an embedding of extreme magnitude is marked by a negative norm.
TEST(Cosine, OrdinaryNormsKeepTheKernelsBits) {
  const std::vector<float> ordinary = {0.25f, -3.0f, 7.5f, 1e-3f, 2e5f};
  EXPECT_EQ(embedding_norm(ordinary),
            std::sqrt(dot_product(ordinary.data(), ordinary.data(), ordinary.size())));
  EXPECT_EQ(embedding_norm(std::vector<float>{0.0f, -0.0f}), 0.0f);
  EXPECT_LT(embedding_norm(std::vector<float>{1e20f, 1.0f}), 0.0f);
  EXPECT_LT(embedding_norm(std::vector<float>{1e-25f, 0.0f}), 0.0f);
  EXPECT_EQ(cosine_dot(ordinary.data(), 1.0f, ordinary.data(), 1.0f, ordinary.size()),
            dot_product(ordinary.data(), ordinary.data(), ordinary.size()));
}

}  // namespace
}  // namespace quarndb
