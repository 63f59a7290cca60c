#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/number_text.hpp"

namespace quarndb {
namespace {

TEST(CoreError, RendersEveryMessage) {
  struct Case {
    CoreError error;
    const char* expected;
  };
  const Case cases[] = {
      {CoreError::vector_not_found("doc1"), "Vector not found: doc1"},
      {CoreError::vector_not_found(""), "Vector not found: "},
      {CoreError::relationship_not_found("a", "b"), "Relationship not found: a -> b"},
      {CoreError::validation(ValidationError::dimension_mismatch(3, 4)),
       "Validation error: Dimension mismatch: expected 3, got 4"},
      {CoreError::invalid_parameter("top_k", "must be greater than 0"),
       "Invalid parameter: top_k = must be greater than 0"},
      {CoreError::serialization("missing field `id`"), "Serialization error: missing field `id`"},
      {CoreError::io("broken pipe"), "IO error: broken pipe"},
      {CoreError::invalid_operation("detect_relationships",
                                    "Auto-relationship detection is not enabled"),
       "Invalid operation: detect_relationships - Auto-relationship detection is not enabled"},
      {CoreError::internal("oops"), "Internal error: oops"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.expected);
}

TEST(ValidationError, RendersEveryMessage) {
  struct Case {
    ValidationError error;
    const char* expected;
  };
  const Case cases[] = {
      {ValidationError::empty_vector_id(), "Empty vector ID"},
      {ValidationError::invalid_vector_id("a\nb"),
       "Invalid vector ID: a\nb (contains invalid characters)"},
      {ValidationError::empty_embedding(), "Empty embedding vector"},
      {ValidationError::dimension_mismatch(384, 0), "Dimension mismatch: expected 384, got 0"},
      {ValidationError::invalid_strength(1.5f),
       "Invalid relationship strength: 1.5 (must be between 0.0 and 1.0)"},
      {ValidationError::invalid_strength(std::nanf("")),
       "Invalid relationship strength: NaN (must be between 0.0 and 1.0)"},
      {ValidationError::invalid_strength(-std::numeric_limits<float>::infinity()),
       "Invalid relationship strength: -inf (must be between 0.0 and 1.0)"},
      {ValidationError::self_reference("x"), "Self-referencing relationship: x"},
      {ValidationError::invalid_search_parameter("Embedding contains non-finite value: inf"),
       "Invalid search parameter: Embedding contains non-finite value: inf"},
      {ValidationError::non_finite_embedding(std::numeric_limits<float>::infinity()),
       "Invalid search parameter: Embedding contains non-finite value: inf"},
      {ValidationError::non_finite_embedding(-std::numeric_limits<float>::infinity()),
       "Invalid search parameter: Embedding contains non-finite value: -inf"},
      {ValidationError::non_finite_embedding(std::nanf("")),
       "Invalid search parameter: Embedding contains non-finite value: NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.expected);
}

TEST(FormatFloat, ShortestRoundTripWithoutExponent) {
  struct Case {
    float value;
    const char* expected;
  };
  const Case cases[] = {
      {1.5f, "1.5"},
      {0.1f, "0.1"},
      {2.0f, "2"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {-1.25f, "-1.25"},
      {1e20f, "100000000000000000000"},
      {1e-7f, "0.0000001"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::nanf(""), "NaN"},
      {-std::nanf(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_float(c.value), c.expected) << c.expected;
}

TEST(FormatDouble, ShortestRoundTripWithoutExponent) {
  EXPECT_EQ(format_double(2.0), "2");
  EXPECT_EQ(format_double(0.1), "0.1");
  EXPECT_EQ(format_double(0.1f), "0.10000000149011612");
  EXPECT_EQ(format_double(-1e-5), "-0.00001");
  EXPECT_EQ(format_double(1e300), "1" + std::string(300, '0'));
}

TEST(FormatFloat, ExtremesFitAndReadBack) {
  const float extremes[] = {std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::lowest()};
  for (float v : extremes) {
    const std::string text = format_float(v);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
  }
}

}  // namespace
}  // namespace quarndb
