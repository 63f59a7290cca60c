// Batch detection over 2 000 and 4 000 vectors of dimension 384 with categories, tags, category
// paths and timestamps, every analyzer enabled. A batch visits every ordered pair once per
// analyzer, so its time grows with the square of the vector count; the ratio of the two sizes shows
// whether anything grows faster. The peer is a plain loop doing only the similarity analyzer's dot
// products (each vector against at most 1 000 others, as the default configuration examines): the
// floor any batch has to pay.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "bench_ratio.hpp"
#include "core/auto_relationships/engine.hpp"

namespace {

using quarndb::AlgorithmType;
using quarndb::JsonValue;
using quarndb::QuarnVector;
using quarndb::VectorMap;

constexpr size_t kDimension = 384;
constexpr size_t kClusters = 40;

// make_vectors builds n unit vectors around kClusters centres (so some pairs pass the similarity
// threshold) with metadata every analyzer reads.
VectorMap make_vectors(size_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDimension));
  for (auto& c : centres) {
    for (float& x : c) x = normal(rng);
  }
  const quarndb::Timestamp base = quarndb::now();
  VectorMap vectors;
  for (size_t i = 0; i < n; ++i) {
    QuarnVector v;
    v.id = "doc-" + std::to_string(i);
    const auto& centre = centres[rng() % kClusters];
    v.embedding.resize(kDimension);
    float sum = 0;
    for (size_t k = 0; k < kDimension; ++k) {
      v.embedding[k] = centre[k] + 0.6f * normal(rng);
      sum += v.embedding[k] * v.embedding[k];
    }
    for (float& x : v.embedding) x /= std::sqrt(sum);
    const std::string topic = "topic" + std::to_string(rng() % 20);
    JsonValue tags = JsonValue::array();
    for (int t = 0; t < 3; ++t) tags.push_back("tag" + std::to_string(rng() % 30));
    v.metadata = {
        {"category", topic},
        {"tags", tags},
        {"category_path",
         topic + "/sub" + std::to_string(rng() % 5) + "/leaf" + std::to_string(rng() % 4)},
        {"timestamp", 1'700'000'000 + static_cast<int64_t>(rng() % (30 * 86400))},
    };
    v.created_at = base;
    v.updated_at = base;
    vectors.emplace(v.id, std::move(v));
  }
  return vectors;
}

const VectorMap& vectors(size_t n) {
  static VectorMap small = make_vectors(2000);
  static VectorMap large = make_vectors(4000);
  return n == 2000 ? small : large;
}

quarndb::AutoRelationshipConfig bench_config() {
  quarndb::AutoRelationshipConfig config;
  config.enabled = true;
  config.algorithms = {AlgorithmType::Similarity, AlgorithmType::Metadata, AlgorithmType::Temporal,
                       AlgorithmType::Hierarchical};
  return config;
}

void BM_BatchDetection(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const VectorMap& map = vectors(n);
  const quarndb::AutoRelationshipEngine engine(bench_config());
  size_t found = 0;
  for (auto _ : state) {
    auto candidates = engine.analyze_batch(map, engine.config());
    found = candidates.size();
    benchmark::DoNotOptimize(candidates);
  }
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(n * (n - 1)),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(BM_BatchDetection)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_SimilarityFloor(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<float> matrix;
  for (const auto& [id, v] : vectors(n)) {
    matrix.insert(matrix.end(), v.embedding.begin(), v.embedding.end());
  }
  const size_t examined = std::min<size_t>(n - 1, 1000);
  for (auto _ : state) {
    size_t above = 0;
    for (size_t i = 0; i < n; ++i) {
      const float* a = &matrix[i * kDimension];
      for (size_t j = 0, seen = 0; j < n && seen < examined; ++j) {
        if (j == i) continue;
        ++seen;
        const float* b = &matrix[j * kDimension];
        // Eight lanes, as the analyzer adds them, so the floor is not held back by one long chain
        // of dependent additions.
        float lane[8] = {};
        for (size_t k = 0; k < kDimension; k += 8) {
          for (size_t l = 0; l < 8; ++l) lane[l] += a[k + l] * b[k + l];
        }
        const float dot = ((lane[0] + lane[1]) + (lane[2] + lane[3])) +
                          ((lane[4] + lane[5]) + (lane[6] + lane[7]));
        above += dot >= 0.7f;
      }
    }
    benchmark::DoNotOptimize(above);
  }
}
BENCHMARK(BM_SimilarityFloor)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quarndb::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_BatchDetection/4000", "BM_BatchDetection/2000");
  reporter.print_ratio("BM_BatchDetection/2000", "BM_SimilarityFloor/2000");
  reporter.print_ratio("BM_BatchDetection/4000", "BM_SimilarityFloor/4000");
  benchmark::Shutdown();
  return 0;
}
