// Search over 100 000 stored vectors of dimension 384 (top_k 10, relationships off) against a fused
// loop computing the same dot products and norms over one contiguous array, built for this very
// processor (bench/scan_floor.cpp): the floor any exact scan has to pay.
#include <benchmark/benchmark.h>

#include <random>

#include "bench_ratio.hpp"
#include "core/database.hpp"

extern "C" void quarndb_scan_floor(const float* rows, size_t count, size_t n, const float* q,
                                   float* scores);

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
    db->vector_storage().for_each_vector([&](const quarndb::StoredVector& v) {
      matrix.insert(matrix.end(), v.embedding().begin(), v.embedding().end());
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

void BM_FusedLoop(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<float> scores(kCount);
  for (auto _ : state) {
    quarndb_scan_floor(f.matrix.data(), kCount, kDimension, f.query.data(), scores.data());
    benchmark::DoNotOptimize(scores.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FusedLoop)->Unit(benchmark::kMillisecond)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quarndb::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_Search/repeats:7", "BM_FusedLoop/repeats:7");
  benchmark::Shutdown();
  return 0;
}
