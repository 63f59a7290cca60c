#include "core/records.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "core/config.hpp"
#include "core/stored_relationship.hpp"
#include "core/uuid.hpp"
#include "core/validation.hpp"

namespace quarndb {
namespace {

TEST(ValidateVectorId, AcceptsAnyTextButEmptyNulAndLineBreaks) {
  struct Case {
    std::string id;
    std::optional<ValidationError::Kind> error;
  };
  const Case cases[] = {
      {"", ValidationError::Kind::EmptyVectorId},
      {" ", std::nullopt},
      {"a\tb", std::nullopt},
      {"\x01\x7f", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {"a\nb", ValidationError::Kind::InvalidVectorId},
      {"a\rb", ValidationError::Kind::InvalidVectorId},
      {std::string("a\0b", 3), ValidationError::Kind::InvalidVectorId},
  };
  for (const Case& c : cases) {
    auto error = validate_vector_id(c.id);
    ASSERT_EQ(error.has_value(), c.error.has_value()) << c.id;
    if (error) {
      EXPECT_EQ(error->kind(), *c.error);
    }
  }
  EXPECT_EQ(CoreError::validation(*validate_vector_id("a\nb")).message(),
            "Validation error: Invalid vector ID: a\nb (contains invalid characters)");
}

TEST(ValidateEmbedding, RejectsEmptyThenFirstNonFiniteElement) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // Long enough that the non-finite element sits past the first few vector registers' worth.
  std::vector<float> long_with_last_inf(1031, 0.5f);
  long_with_last_inf.back() = -kInf;
  struct Case {
    std::vector<float> embedding;
    const char* expected;  // nullptr: valid
  };
  const Case cases[] = {
      {{}, "Empty embedding vector"},
      {{1.0f, kNaN, kInf}, "Invalid search parameter: Embedding contains non-finite value: NaN"},
      {{kInf, kNaN}, "Invalid search parameter: Embedding contains non-finite value: inf"},
      {long_with_last_inf, "Invalid search parameter: Embedding contains non-finite value: -inf"},
      {{0.0f, -0.0f, FLT_MAX, -FLT_MAX, FLT_TRUE_MIN}, nullptr},
      {std::vector<float>(1031, 0.5f), nullptr},
  };
  for (const Case& c : cases) {
    const auto error = validate_embedding(c.embedding);
    ASSERT_EQ(error.has_value(), c.expected != nullptr) << c.embedding.size();
    if (error) {
      EXPECT_EQ(error->message(), c.expected);
    }
  }
}

TEST(RelationshipType, TextFormsAndNames) {
  EXPECT_EQ(to_string(RelationshipType::Causal), "causal");
  EXPECT_EQ(to_string(RelationshipType::Hierarchical), "hierarchical");
  EXPECT_EQ(variant_name(RelationshipType::Associative), "Associative");
  EXPECT_EQ(fmt::format("{}", RelationshipType::Temporal), "temporal");
  struct Case {
    const char* name;
    std::optional<RelationshipType> type;
  };
  const Case cases[] = {
      {"semantic", RelationshipType::Semantic},
      {"Semantic", RelationshipType::Semantic},
      {"SEMANTIC", RelationshipType::Semantic},
      {"aSsOcIaTiVe", RelationshipType::Associative},
      {" semantic", std::nullopt},
      {"semantic ", std::nullopt},
      {"", std::nullopt},
      {"semantics", std::nullopt},
      {"caus\xC3\xA1l", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(relationship_type_from_name(c.name), c.type) << c.name;
  for (RelationshipType t : kAllRelationshipTypes) {
    EXPECT_EQ(relationship_type_from_name(variant_name(t)), t);
  }
}

// A relationship the store makes has a random version-4 UUID and one time for both of its times.
TEST(StoredRelationship, CreateMakesRandomVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    QuarnRelationship r =
        StoredRelationship::create(RelationshipType::Semantic, 0.5f, nullptr).to_record("a", "b");
    ASSERT_EQ(r.id.size(), 36u);
    for (size_t pos : {8, 13, 18, 23}) EXPECT_EQ(r.id[pos], '-');
    EXPECT_EQ(r.id[14], '4');
    EXPECT_NE(std::string("89ab").find(r.id[19]), std::string::npos) << r.id;
    for (char c : r.id) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f'));
    EXPECT_EQ(r.created_at, r.updated_at);
    seen.insert(r.id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Identifiers come from a per-thread pool of random bytes: a forked child, which starts with a copy
// of its parent's memory, must not hand out the identifiers its parent hands out next.
TEST(Uuid, ForkedChildMakesIdentifiersOfItsOwn) {
  (void)Uuid::random_v4().text();  // the pool holds unused bytes now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string ids;
    for (int i = 0; i < 4; ++i) ids += Uuid::random_v4().text();
    const bool written = ::write(fds[1], ids.data(), ids.size()) == ssize_t(ids.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string child(4 * 36, '\0');
  size_t got = 0;
  for (ssize_t n; got < child.size() && (n = ::read(fds[0], &child[got], child.size() - got)) > 0;)
    got += static_cast<size_t>(n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child.size());
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.insert(child.substr(36 * i, 36));
  for (int i = 0; i < 4; ++i) seen.insert(Uuid::random_v4().text());
  EXPECT_EQ(seen.size(), 8u);
}

TEST(StoredRelationship, CreateClampsStrength) {
  const auto strength = [](float given) {
    return StoredRelationship::create(RelationshipType::Causal, given, nullptr).strength;
  };
  struct Case {
    float given;
    float stored;
  };
  const Case cases[] = {
      {-0.5f, 0.0f}, {1.5f, 1.0f}, {0.25f, 0.25f}, {INFINITY, 1.0f}, {-INFINITY, 0.0f}};
  for (const Case& c : cases) EXPECT_EQ(strength(c.given), c.stored);
  EXPECT_TRUE(std::isnan(strength(NAN)));
  EXPECT_TRUE(std::signbit(strength(-0.0f)));
  Metadata m{{"k", 1}};
  const auto record = MetadataRecord::make(pack_metadata(m));
  EXPECT_EQ(
      StoredRelationship::create(RelationshipType::Causal, 1, record).to_record("a", "b").metadata,
      m);
  EXPECT_TRUE(StoredRelationship::create(RelationshipType::Causal, 1, nullptr)
                  .to_record("a", "b")
                  .metadata.empty());
}

TEST(NormalizeEmbedding, ScalesToUnitLengthUnlessZero) {
  std::vector<float> v{3.0f, 4.0f};
  normalize_embedding(v);
  EXPECT_EQ(v, (std::vector<float>{0.6f, 0.8f}));
  std::vector<float> zeros{0.0f, 0.0f, 0.0f};
  normalize_embedding(zeros);
  EXPECT_EQ(zeros, (std::vector<float>{0.0f, 0.0f, 0.0f}));
  std::vector<float> empty;
  normalize_embedding(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(NormalizeEmbedding, NormalisingTwiceChangesNothing) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  for (size_t dimension : {1u, 2u, 3u, 8u, 384u, 1536u}) {
    for (int round = 0; round < 200; ++round) {
      std::vector<float> v(dimension);
      for (float& x : v) x = normal(rng);
      normalize_embedding(v);
      const std::vector<float> once = v;
      normalize_embedding(v);
      ASSERT_EQ(v, once) << "dimension " << dimension;
    }
  }
  std::vector<float> v{1.0f, 1.0f};
  normalize_embedding(v);
  EXPECT_EQ(v, (std::vector<float>{0.70710677f, 0.70710677f}));
}

// Whether an embedding counts as already of unit length must not depend on its dimension: a norm
// of 1.0001 is normalised at every dimension, and what normalising gives is left as it is, so an
// exported embedding imports bit for bit into a normalising database.
TEST(NormalizeEmbedding, UnitLengthTestDoesNotWidenWithTheDimension) {
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  for (size_t dimension : {size_t{2}, size_t{1000}, size_t{1'000'000}, size_t{10'000'000}}) {
    std::vector<double> direction(dimension);
    double sum = 0.0;
    for (double& x : direction) {
      x = normal(rng);
      sum += x * x;
    }
    for (double norm : {1.0001, 1.05, 0.5, 0.9999}) {
      std::vector<float> v(dimension);
      for (size_t i = 0; i < dimension; ++i) {
        v[i] = static_cast<float>(direction[i] / std::sqrt(sum) * norm);
      }
      normalize_embedding(v);
      double squared = 0.0;
      for (float x : v) squared += static_cast<double>(x) * x;
      ASSERT_NEAR(squared, 1.0, 4 * FLT_EPSILON) << dimension << " " << norm;
      const std::vector<float> once = v;
      normalize_embedding(v);
      ASSERT_TRUE(v == once) << dimension << " " << norm;
    }
  }
}

TEST(NormalizeEmbedding, HugeElementsStillGiveUnitVector) {
  std::vector<float> v{3e30f, 4e30f};
  normalize_embedding(v);
  EXPECT_NEAR(v[0], 0.6f, 1e-6f);
  EXPECT_NEAR(v[1], 0.8f, 1e-6f);
}

// Squares that underflow to zero, or to a subnormal of a few bits, must not leave a non-zero
// embedding as tiny as given: the search could not tell it from zero.
TEST(NormalizeEmbedding, TinyElementsStillGiveUnitVector) {
  struct Case {
    std::vector<float> given;
    std::vector<float> expected;
  };
  const float kTiny = std::numeric_limits<float>::denorm_min();
  const Case cases[] = {
      {{1e-23f, 0.0f}, {1.0f, 0.0f}},
      {{0.0f, -1e-30f, 0.0f}, {0.0f, -1.0f, 0.0f}},
      {{3e-22f, 4e-22f}, {0.6f, 0.8f}},
      {{3e-20f, 4e-20f}, {0.6f, 0.8f}},
      {{kTiny, kTiny}, {0.70710677f, 0.70710677f}},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.given;
    normalize_embedding(v);
    ASSERT_EQ(v.size(), c.expected.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.expected[i], 1e-6f) << c.given[0];
    const std::vector<float> once = v;
    normalize_embedding(v);
    EXPECT_EQ(v, once);
  }
  std::vector<float> zeros{0.0f, -0.0f};
  normalize_embedding(zeros);
  EXPECT_FALSE(std::signbit(zeros[0]));
  EXPECT_TRUE(std::signbit(zeros[1]));
}

TEST(DatabaseConfig, FromDimensionDefaults) {
  const DatabaseConfig c = DatabaseConfig::from_dimension(384);
  EXPECT_EQ(c.dimension, 384u);
  EXPECT_FALSE(c.auto_dimension);
  EXPECT_TRUE(c.auto_normalize);
  EXPECT_EQ(c.similarity_threshold, 0.0f);
  EXPECT_EQ(c.relationship_weight, 0.3f);
  EXPECT_TRUE(c.enable_logging);
  EXPECT_EQ(c.log_level, 2);
}

}  // namespace
}  // namespace quarndb
