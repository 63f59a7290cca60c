#include "core/similarity_kernel.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

// This file is built with -ffp-contract=off: a multiply fused into an add would round once
// instead of twice, and the AVX2 build would then score differently from the baseline build.

namespace quarndb {
namespace {

#define QDB_KERNEL_BODY inline __attribute__((always_inline))

// Lanes is eight floats; the compiler maps it onto one AVX register or two SSE registers, with the
// same lane-wise results either way. Values are loaded, stored and passed by reference only:
// passing them by value would tie the code to an ABI that depends on the instruction set.
typedef float Lanes __attribute__((vector_size(32)));
typedef float HalfLanes __attribute__((vector_size(16)));
typedef double WideLanes __attribute__((vector_size(32)));
constexpr size_t kLanes = 8;

QDB_KERNEL_BODY void load(Lanes& out, const float* p) { std::memcpy(&out, p, sizeof out); }

QDB_KERNEL_BODY float sum_lanes(const Lanes& x) {
  return ((x[0] + x[1]) + (x[2] + x[3])) + ((x[4] + x[5]) + (x[6] + x[7]));
}

// dot_body: chunk c of eight elements goes to accumulator c % 4, so four independent add chains
// keep the loop bound by memory rather than by the latency of one chain. The accumulators are
// combined pairwise, the elements past the last whole chunk are added to lanes 0.., and the lanes
// are summed in a fixed tree. With a non-null `ahead`, the n floats from `ahead` are fetched
// into the cache along the way, two lines per four chunks: spread over the loop, the fetches
// never queue up behind each other as a burst of them would. They fill the second-level cache
// only: fetches into the first level hold its few miss buffers, which the loads need themselves
// (at 1 536 floats a row the scan took about a fifth less time this way).
QDB_KERNEL_BODY float dot_body(const float* a, const float* b, size_t n,
                               const char* ahead = nullptr) {
  Lanes acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
  size_t i = 0;
  for (; i + 4 * kLanes <= n; i += 4 * kLanes) {
    if (ahead != nullptr) {
      __builtin_prefetch(ahead + i * sizeof(float), 0, 2);
      __builtin_prefetch(ahead + i * sizeof(float) + 64, 0, 2);
    }
    Lanes x0, y0, x1, y1, x2, y2, x3, y3;
    load(x0, a + i);
    load(y0, b + i);
    load(x1, a + i + kLanes);
    load(y1, b + i + kLanes);
    load(x2, a + i + 2 * kLanes);
    load(y2, b + i + 2 * kLanes);
    load(x3, a + i + 3 * kLanes);
    load(y3, b + i + 3 * kLanes);
    acc0 += x0 * y0;
    acc1 += x1 * y1;
    acc2 += x2 * y2;
    acc3 += x3 * y3;
  }
  if (ahead != nullptr) {
    for (size_t at = i * sizeof(float); at < n * sizeof(float); at += 64) {
      __builtin_prefetch(ahead + at);
    }
  }
  Lanes* rest[3] = {&acc0, &acc1, &acc2};
  for (size_t k = 0; i + kLanes <= n; i += kLanes, ++k) {
    Lanes x, y;
    load(x, a + i);
    load(y, b + i);
    *rest[k] += x * y;
  }
  Lanes total = (acc0 + acc1) + (acc2 + acc3);
  for (size_t l = 0; i < n; ++i, ++l) total[l] += a[i] * b[i];
  return sum_lanes(total);
}

// dot_rows_body fetches the bytes kAhead ahead of the row it scores, one row's length per row, so
// the fetches run a steady distance ahead of the reads: the hardware prefetcher stops at every
// 4 KiB page. Past the end of the rows the fetches go on into `next` (the rows scanned next, where
// given), so the distance holds across blocks; without it the last rows fetch nothing. 4 KiB ahead
// scanned fastest of 1 to 16 KiB at 1536 floats a row.
QDB_KERNEL_BODY void dot_rows_body(const float* rows, size_t count, size_t n, const float* q,
                                   float* out, const float* next) {
  constexpr size_t kAhead = 4096;
  const size_t row_bytes = n * sizeof(float);
  const size_t total = count * row_bytes;
  const char* const bytes = reinterpret_cast<const char*>(rows);
  size_t r = 0;
  for (; r < count && (r + 1) * row_bytes + kAhead <= total; ++r) {
    out[r] = dot_body(rows + r * n, q, n, bytes + r * row_bytes + kAhead);
  }
  if (next != nullptr) {
    // A row whose fetches would start before the end of the rows starts them at `next`.
    const char* const after = reinterpret_cast<const char*>(next);
    for (; r < count; ++r) {
      const size_t at = r * row_bytes + kAhead;
      out[r] = dot_body(rows + r * n, q, n, at > total ? after + (at - total) : after);
    }
  }
  for (; r < count; ++r) out[r] = dot_body(rows + r * n, q, n);
}

// dot_wide_body: the same chunking in double lanes (each chunk's low and high halves in
// accumulators of their own), the tail added to lanes 0.., a fixed final tree. The product of two
// floats is exact in double, so only the order of the additions decides the bits.
QDB_KERNEL_BODY double dot_wide_body(const float* a, const float* b, size_t n) {
  WideLanes lo0 = {}, hi0 = {}, lo1 = {}, hi1 = {};
  size_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    HalfLanes x[4], y[4];
    std::memcpy(x, a + i, sizeof x);
    std::memcpy(y, b + i, sizeof y);
    lo0 += __builtin_convertvector(x[0], WideLanes) * __builtin_convertvector(y[0], WideLanes);
    hi0 += __builtin_convertvector(x[1], WideLanes) * __builtin_convertvector(y[1], WideLanes);
    lo1 += __builtin_convertvector(x[2], WideLanes) * __builtin_convertvector(y[2], WideLanes);
    hi1 += __builtin_convertvector(x[3], WideLanes) * __builtin_convertvector(y[3], WideLanes);
  }
  WideLanes total = (lo0 + lo1) + (hi0 + hi1);
  for (size_t l = 0; i < n; ++i, l = (l + 1) % 4) {
    total[l] += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  }
  return (total[0] + total[1]) + (total[2] + total[3]);
}

// sum_of_squares_wide_body is dot_wide_body of a with itself.
QDB_KERNEL_BODY double sum_of_squares_wide_body(const float* a, size_t n) {
  return dot_wide_body(a, a, n);
}

QDB_KERNEL_BODY void divide_body(float* a, size_t n, float divisor) {
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes x;
    load(x, a + i);
    x = x / divisor;
    std::memcpy(a + i, &x, sizeof x);
  }
  for (; i < n; ++i) a[i] /= divisor;
}

#define QDB_KERNEL_BUILD(suffix, attributes)                                                   \
  attributes float dot_##suffix(const float* a, const float* b, size_t n) {                    \
    return dot_body(a, b, n);                                                                  \
  }                                                                                            \
  attributes void dot_rows_##suffix(const float* rows, size_t count, size_t n, const float* q, \
                                    float* out, const float* next) {                           \
    dot_rows_body(rows, count, n, q, out, next);                                               \
  }                                                                                            \
  attributes double sum_of_squares_wide_##suffix(const float* a, size_t n) {                   \
    return sum_of_squares_wide_body(a, n);                                                     \
  }                                                                                            \
  attributes double dot_wide_##suffix(const float* a, const float* b, size_t n) {              \
    return dot_wide_body(a, b, n);                                                             \
  }                                                                                            \
  attributes void divide_##suffix(float* a, size_t n, float divisor) {                         \
    divide_body(a, n, divisor);                                                                \
  }                                                                                            \
  constexpr SimilarityKernel kKernel_##suffix{#suffix,           dot_##suffix,                 \
                                              dot_rows_##suffix, sum_of_squares_wide_##suffix, \
                                              dot_wide_##suffix, divide_##suffix};

QDB_KERNEL_BUILD(baseline, )
QDB_KERNEL_BUILD(avx2, __attribute__((target("avx2"))))

bool baseline_requested() {
  const char* value = std::getenv("QUARNDB_BASELINE_KERNEL");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

const SimilarityKernel& baseline_kernel() { return kKernel_baseline; }

const SimilarityKernel* avx2_kernel() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported ? &kKernel_avx2 : nullptr;
}

const SimilarityKernel& similarity_kernel() {
  static const SimilarityKernel& chosen = []() -> const SimilarityKernel& {
    const SimilarityKernel* avx2 = avx2_kernel();
    return avx2 != nullptr && !baseline_requested() ? *avx2 : kKernel_baseline;
  }();
  return chosen;
}

}  // namespace quarndb
