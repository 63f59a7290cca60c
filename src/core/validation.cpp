#include "core/validation.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

#include "core/similarity_kernel.hpp"

namespace quarndb {
namespace {

// kUnitTolerance bounds how far from 1 the squared norm of a normalised embedding may be: each
// element is within half a float ulp of element / norm and the norm within half an ulp of the true
// one, which moves the squared norm by at most 4 × 2^-24 = 2 × FLT_EPSILON, plus the double sum's
// own error, far below that; twice that bound is kept as the margin.
constexpr double kUnitTolerance = 4.0 * FLT_EPSILON;

// first_non_finite returns the first NaN or infinite element, if any.
std::optional<float> first_non_finite(std::span<const float> values) {
  // One pass without an early exit vectorises; only an embedding that holds a non-finite value
  // is searched again for the first one.
  bool any = false;
  for (float v : values) any |= !(std::fabs(v) <= FLT_MAX);
  if (!any) return std::nullopt;
  for (float v : values) {
    if (!std::isfinite(v)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ValidationError> validate_vector_id(std::string_view id) {
  if (id.empty()) return ValidationError::empty_vector_id();
  if (id.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return ValidationError::invalid_vector_id(std::string(id));
  }
  return std::nullopt;
}

std::optional<ValidationError> validate_embedding(std::span<const float> embedding) {
  if (embedding.empty()) return ValidationError::empty_embedding();
  if (auto bad = first_non_finite(embedding)) return ValidationError::non_finite_embedding(*bad);
  return std::nullopt;
}

void normalize_embedding(std::span<float> embedding) {
  const SimilarityKernel& kernel = similarity_kernel();
  // The squares are summed in double precision: the sum neither overflows nor underflows for any
  // finite floats, and it is exact enough that the test for unit length below does not depend on
  // the dimension.
  double sum = kernel.sum_of_squares_wide(embedding.data(), embedding.size());
  if (!(sum > 0.0)) return;
  // An embedding that is already of unit length up to the rounding of a normalisation (within
  // four float ulps of 1 in its squared norm, whatever the dimension) stays as it is. Scaling it
  // again would move its last bits, so an exported embedding imported into a normalising database
  // would no longer be bit for bit the one exported.
  if (std::fabs(sum - 1.0) <= kUnitTolerance) return;
  float norm = static_cast<float>(std::sqrt(sum));
  if (std::isinf(norm) || norm < FLT_MIN) {
    // The norm itself is beyond a float (elements near FLT_MAX), or so small that dividing by it
    // would lose bits (subnormal elements). Scale by the largest magnitude first, so the result is
    // still the unit vector in the embedding's direction. Only zeros have no largest magnitude,
    // and they returned above.
    float largest = 0.0f;
    for (float v : embedding) largest = std::fmax(largest, std::fabs(v));
    kernel.divide(embedding.data(), embedding.size(), largest);
    sum = kernel.sum_of_squares_wide(embedding.data(), embedding.size());
    if (std::fabs(sum - 1.0) <= kUnitTolerance) return;
    norm = static_cast<float>(std::sqrt(sum));
  }
  kernel.divide(embedding.data(), embedding.size(), norm);
}

}  // namespace quarndb
