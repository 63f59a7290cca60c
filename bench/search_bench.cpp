// Search over 100 000 stored vectors of dimension 384 (top_k 10, relationships off) against a plain
// loop computing the same dot products and norms over one contiguous array: the floor any exact
// scan has to pay.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "bench_ratio.hpp"
#include "core/database.hpp"

namespace {

constexpr size_t kCount = 100'000;
constexpr size_t kDimension = 384;

struct Fixture {
  std::vector<float> matrix;  // the stored embeddings, row after row, as the database keeps them
  std::vector<float> query;
  std::shared_ptr<quarndb::QuarnDB> db;

  Fixture() {
    std::mt19937 rng(42);
    std::normal_distribution<float> normal;
    quarndb::DatabaseConfig config = quarndb::DatabaseConfig::from_dimension(kDimension);
    config.enable_logging = false;
    db = quarndb::QuarnDB::with_config(config);
    std::vector<float> row(kDimension);
    for (size_t i = 0; i < kCount; ++i) {
      for (float& x : row) x = normal(rng);
      if (!db->add_vector("v" + std::to_string(i), row, std::nullopt, false)) std::abort();
    }
    // The plain loop reads the normalised embeddings the store holds.
    db->vector_storage().for_each_vector([&](const std::string&, const quarndb::QuarnVector& v) {
      matrix.insert(matrix.end(), v.embedding.begin(), v.embedding.end());
    });
    query.resize(kDimension);
    for (float& x : query) x = normal(rng);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Search(benchmark::State& state) {
  Fixture& f = fixture();
  quarndb::SearchOptions options = quarndb::SearchOptions::defaults(f.db->config());
  options.include_relationships = false;
  for (auto _ : state) {
    auto hits = f.db->search(f.query, options);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->Repetitions(7);

void BM_PlainLoop(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<float> scores(kCount);
  for (auto _ : state) {
    float qn = 0;
    for (float x : f.query) qn += x * x;
    for (size_t r = 0; r < kCount; ++r) {
      const float* v = &f.matrix[r * kDimension];
      float dot = 0, vn = 0;
      for (size_t i = 0; i < kDimension; ++i) {
        dot += v[i] * f.query[i];
        vn += v[i] * v[i];
      }
      scores[r] = dot / (std::sqrt(vn) * std::sqrt(qn));
    }
    benchmark::DoNotOptimize(scores.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quarndb::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_Search/repeats:7", "BM_PlainLoop/repeats:7");
  benchmark::Shutdown();
  return 0;
}
