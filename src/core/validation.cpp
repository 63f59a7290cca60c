#include "core/validation.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

namespace quarndb {

std::optional<ValidationError> validate_vector_id(std::string_view id) {
  if (id.empty()) return ValidationError::empty_vector_id();
  if (id.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return ValidationError::invalid_vector_id(std::string(id));
  }
  return std::nullopt;
}

std::optional<float> first_non_finite(std::span<const float> values) {
  for (float v : values) {
    if (!std::isfinite(v)) return v;
  }
  return std::nullopt;
}

void normalize_embedding(std::span<float> embedding) {
  float sum = 0.0f;
  for (float v : embedding) sum += v * v;
  if (std::isinf(sum) || sum < FLT_MIN) {
    // The squares overflow 32 bits (an element above about 1.8e19), or underflow to zero or to a
    // subnormal with few bits left (every element below about 1e-19). Scale by the largest
    // magnitude first so the result is still a unit vector: otherwise an overflow would give all
    // zeros, and an underflow would leave the embedding as tiny as given, where no cosine
    // similarity can tell it from zero. Only an embedding of zeros has no largest magnitude.
    float largest = 0.0f;
    for (float v : embedding) largest = std::fmax(largest, std::fabs(v));
    if (!(largest > 0.0f)) return;
    for (float& v : embedding) v /= largest;
    sum = 0.0f;
    for (float v : embedding) sum += v * v;
  }
  if (!(sum > 0.0f)) return;
  // An embedding that is already of unit length up to the rounding of this very computation stays
  // as it is. Scaling it again would move its last bits, so an exported embedding imported into a
  // normalising database would no longer be bit for bit the one exported.
  const float tolerance = static_cast<float>(embedding.size() + 4) * FLT_EPSILON;
  if (std::fabs(sum - 1.0f) <= tolerance) return;
  const float norm = std::sqrt(sum);
  for (float& v : embedding) v /= norm;
}

}  // namespace quarndb
