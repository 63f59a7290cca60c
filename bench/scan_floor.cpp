// The machine's floor for an exact similarity scan: one fused pass over a contiguous row-major
// array computing each row's dot product with the query and its squared norm, then the cosine.
// Built with -O3 -march=native -ffast-math (see CMakeLists.txt), so the compiler may reorder the
// sums into as many accumulators of the widest vectors this processor has, with fused
// multiply-adds; the benchmarks compare the database's search with it.
#include <cmath>
#include <cstddef>

extern "C" __attribute__((visibility("default"))) void quarndb_scan_floor(const float* rows,
                                                                          size_t count, size_t n,
                                                                          const float* q,
                                                                          float* scores) {
  float qn = 0.0f;
  for (size_t i = 0; i < n; ++i) qn += q[i] * q[i];
  const float q_norm = std::sqrt(qn);
  for (size_t r = 0; r < count; ++r) {
    const float* v = rows + r * n;
    float dot = 0.0f, vn = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      dot += v[i] * q[i];
      vn += v[i] * v[i];
    }
    scores[r] = dot / (std::sqrt(vn) * q_norm);
  }
}
