#include "core/cosine.hpp"

#include <cfloat>
#include <cmath>

#include "core/similarity_kernel.hpp"

namespace quarndb {
namespace {

// scale_exponent is k such that the largest magnitude of a, divided by 2^k, lies in [0.5, 1);
// 0 for zeros.
int scale_exponent(const float* a, size_t n) {
  float largest = 0.0f;
  for (size_t i = 0; i < n; ++i) largest = std::fmax(largest, std::fabs(a[i]));
  int exponent = 0;
  std::frexp(largest, &exponent);
  return exponent;
}

}  // namespace

float embedding_norm(std::span<const float> embedding) {
  const float squared = dot_product(embedding.data(), embedding.data(), embedding.size());
  if (!std::isinf(squared) && !(squared < FLT_MIN)) return std::sqrt(squared);
  const int k = scale_exponent(embedding.data(), embedding.size());
  const double wide = similarity_kernel().sum_of_squares_wide(embedding.data(), embedding.size());
  if (!(wide > 0.0)) return 0.0f;
  // Dividing by a power of two only moves the exponent: the scaled copy's norm is the wide norm,
  // scaled, rounded once. Its largest element is in [0.5, 1), so the norm is in [0.5, sqrt(n)).
  return -static_cast<float>(std::ldexp(std::sqrt(wide), -k));
}

float cosine_dot(const float* a, float a_norm, const float* b, float b_norm, size_t n) {
  if (!(a_norm < 0.0f) && !(b_norm < 0.0f)) return dot_product(a, b, n);
  const int k =
      (a_norm < 0.0f ? scale_exponent(a, n) : 0) + (b_norm < 0.0f ? scale_exponent(b, n) : 0);
  return static_cast<float>(std::ldexp(similarity_kernel().dot_wide(a, b, n), -k));
}

}  // namespace quarndb
