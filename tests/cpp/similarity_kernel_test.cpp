#include "core/similarity_kernel.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace quarndb {
namespace {

std::vector<float> random_values(size_t n, std::mt19937& rng, float scale = 1.0f) {
  std::normal_distribution<float> normal;
  std::vector<float> v(n);
  for (float& x : v) x = scale * normal(rng);
  return v;
}

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// Dimensions around every boundary of the kernel's chunking (eight lanes, four accumulators) and
// the common embedding sizes.
const size_t kDimensions[] = {1,  2,  7,  8,  9,  15,  16,  17,  31,  32,  33,  39,
                              40, 41, 63, 64, 65, 100, 127, 128, 129, 384, 768, 1536};

TEST(SimilarityKernel, ProcessChoosesAvx2UnlessTheEnvironmentAsksForTheBaseline) {
  const char* forced = std::getenv("QUARNDB_BASELINE_KERNEL");
  const bool baseline =
      (forced != nullptr && std::string_view(forced) == "1") || avx2_kernel() == nullptr;
  EXPECT_STREQ(similarity_kernel().name, baseline ? "baseline" : "avx2");
}

// Both builds must produce the same bits for every function, or a vector would score differently
// on different machines (and in the test run that forces the baseline).
TEST(SimilarityKernel, Avx2AndBaselineComputeTheSameBits) {
  const SimilarityKernel* avx2 = avx2_kernel();
  if (avx2 == nullptr) GTEST_SKIP() << "this processor has no AVX2";
  const SimilarityKernel& base = baseline_kernel();
  std::mt19937 rng(11);
  for (size_t n : kDimensions) {
    for (float scale : {1e-3f, 1.0f, 1e6f}) {
      const std::vector<float> a = random_values(n, rng, scale), b = random_values(n, rng);
      ASSERT_EQ(bits(avx2->dot(a.data(), b.data(), n)), bits(base.dot(a.data(), b.data(), n))) << n;
      ASSERT_EQ(bits(avx2->dot(a.data(), a.data(), n)), bits(base.dot(a.data(), a.data(), n))) << n;
      ASSERT_EQ(bits(avx2->sum_of_squares_wide(a.data(), n)),
                bits(base.sum_of_squares_wide(a.data(), n)))
          << n;
      std::vector<float> x = a, y = a;
      avx2->divide(x.data(), n, 3.7f);
      base.divide(y.data(), n, 3.7f);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(x[i]), bits(y[i])) << n << " " << i;
    }
  }
}

TEST(SimilarityKernel, DotRowsScoresEveryRowAsDotDoes) {
  const SimilarityKernel& k = similarity_kernel();
  std::mt19937 rng(12);
  // 1000 floats a row: a row's fetches end in a part chunk, and the last rows fetch
  // nothing, or fetch from the rows named next.
  for (size_t n : {3u, 40u, 384u, 1000u}) {
    const std::vector<float> rows = random_values(5 * n, rng), q = random_values(n, rng);
    const std::vector<float> next_rows = random_values(5 * n, rng);
    for (const float* next : {static_cast<const float*>(nullptr), next_rows.data()}) {
      std::vector<float> out(5);
      k.dot_rows(rows.data(), 5, n, q.data(), out.data(), next);
      for (size_t r = 0; r < 5; ++r) {
        EXPECT_EQ(bits(out[r]), bits(k.dot(rows.data() + r * n, q.data(), n)))
            << n << " " << r << (next ? " with next" : "");
      }
    }
  }
}

// The kernel is exact where a float sum is (small integers), and otherwise close to a double sum.
TEST(SimilarityKernel, SumsMatchExactValues) {
  const SimilarityKernel& k = similarity_kernel();
  for (size_t n : kDimensions) {
    std::vector<float> a(n), b(n);
    double expected = 0.0;
    for (size_t i = 0; i < n; ++i) {
      a[i] = static_cast<float>(i % 7) - 3.0f;
      b[i] = static_cast<float>(i % 5);
      expected += static_cast<double>(a[i]) * b[i];
    }
    EXPECT_EQ(k.dot(a.data(), b.data(), n), static_cast<float>(expected)) << n;
  }
  std::mt19937 rng(13);
  for (size_t n : kDimensions) {
    const std::vector<float> a = random_values(n, rng);
    double expected = 0.0;
    for (float x : a) expected += static_cast<double>(x) * x;
    EXPECT_NEAR(k.dot(a.data(), a.data(), n), expected, expected * 1e-5) << n;
    EXPECT_NEAR(k.sum_of_squares_wide(a.data(), n), expected, expected * 1e-14) << n;
  }
  // Squares beyond a float's range stay finite and non-zero in the wide sum.
  for (float x : {3e30f, 3e-30f, std::numeric_limits<float>::max(),
                  std::numeric_limits<float>::denorm_min()}) {
    const float pair[] = {x, x};
    const double square = static_cast<double>(x) * x;
    EXPECT_EQ(k.sum_of_squares_wide(pair, 2), 2 * square) << x;
  }
}

}  // namespace
}  // namespace quarndb
