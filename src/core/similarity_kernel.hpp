// The similarity kernel: the dot products and sums of squares every part of the system scores
// vectors with (the search scan and expansion, `cosine_similarity`, the similarity analyzer,
// normalisation), built for AVX2 and for the baseline instruction set with the choice made once
// per process.
//
//   const float dot = dot_product(a.data(), b.data(), a.size());
//   const float norm = std::sqrt(dot_product(a.data(), a.data(), a.size()));
//
// Both builds add the same products in the same fixed order (four accumulators of eight lanes,
// then a fixed combination), never fuse a multiply with an add, and so compute the same bits on
// every machine: a stored vector scores identically in the scan, the expansion and
// `cosine_similarity`, whichever build runs. Setting QUARNDB_BASELINE_KERNEL=1 in the environment
// before the first call selects the baseline build on any processor (tests use it).
#pragma once

#include <cstddef>

namespace quarndb {

// SimilarityKernel is one build of the kernel's functions.
struct SimilarityKernel {
  const char* name;  // "avx2" or "baseline"
  // dot(a, b, n): the sum of a[i] * b[i]; dot(a, a, n) is the squared norm of a.
  float (*dot)(const float* a, const float* b, size_t n);
  // dot_rows(rows, count, n, q, out, next): out[r] = dot(rows + r * n, q, n) for every r < count.
  // While it scores the last rows it fetches ahead into `next`, the rows to be scanned after these
  // (null when none).
  void (*dot_rows)(const float* rows, size_t count, size_t n, const float* q, float* out,
                   const float* next);
  // sum_of_squares_wide(a, n): the sum of the squares of a in double precision, which neither
  // overflows nor underflows for any finite floats and is exact to far below a float's precision.
  double (*sum_of_squares_wide)(const float* a, size_t n);
  // dot_wide(a, b, n): the sum of a[i] * b[i] in double precision, with the same guarantees.
  double (*dot_wide)(const float* a, const float* b, size_t n);
  // divide(a, n, divisor): a[i] = a[i] / divisor, each the float nearest the quotient.
  void (*divide)(float* a, size_t n, float divisor);
};

// similarity_kernel is the build this process uses: AVX2 where the processor has it, unless the
// environment asks for the baseline.
const SimilarityKernel& similarity_kernel();
// baseline_kernel is the build for the baseline instruction set; avx2_kernel the AVX2 build, or
// nullptr when the processor lacks AVX2.
const SimilarityKernel& baseline_kernel();
const SimilarityKernel* avx2_kernel();

inline float dot_product(const float* a, const float* b, size_t n) {
  return similarity_kernel().dot(a, b, n);
}

}  // namespace quarndb
