// Export and import of 100 000 vectors of dimension 384, in vectors per second, each against a
// plain peer doing the least any JSON-value round trip must do: building the same arrays of
// numbers from one contiguous matrix, and reading them back into float lists.
#include <benchmark/benchmark.h>

#include <random>

#include "bench_ratio.hpp"
#include "core/database.hpp"

namespace {

constexpr size_t kCount = 100'000;
constexpr size_t kDimension = 384;

quarndb::DatabaseConfig bench_config() {
  quarndb::DatabaseConfig config = quarndb::DatabaseConfig::from_dimension(kDimension);
  config.enable_logging = false;
  return config;
}

struct Fixture {
  std::shared_ptr<quarndb::QuarnDB> db;
  quarndb::JsonValue document;
  std::vector<float> matrix;  // the stored embeddings, row after row

  Fixture() {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    db = quarndb::QuarnDB::with_config(bench_config());
    std::vector<float> row(kDimension);
    for (size_t i = 0; i < kCount; ++i) {
      for (float& x : row) x = normal(rng);
      quarndb::Metadata metadata{{"n", i}, {"category", i % 2 == 0 ? "even" : "odd"}};
      if (!db->add_vector("v" + std::to_string(i), row, metadata, false)) std::abort();
    }
    db->vector_storage().for_each_vector([&](const quarndb::StoredVector& v) {
      matrix.insert(matrix.end(), v.embedding().begin(), v.embedding().end());
    });
    document = *db->export_data();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void count_vectors(benchmark::State& state) {
  state.counters["vectors/s"] =
      benchmark::Counter(static_cast<double>(kCount) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_Export(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto document = f.db->export_data();
    benchmark::DoNotOptimize(document);
    state.PauseTiming();  // freeing the document is the caller's cost, not the export's
    document = quarndb::JsonValue();
    state.ResumeTiming();
  }
  count_vectors(state);
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainBuild(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    quarndb::JsonValue::object_t vectors;
    for (size_t r = 0; r < kCount; ++r) {
      quarndb::JsonValue::array_t row;
      row.reserve(kDimension);
      for (size_t i = 0; i < kDimension; ++i) {
        row.emplace_back(static_cast<double>(f.matrix[r * kDimension + i]));
      }
      vectors.emplace("v" + std::to_string(r), std::move(row));
    }
    benchmark::DoNotOptimize(vectors);
    state.PauseTiming();
    vectors.clear();
    state.ResumeTiming();
  }
  count_vectors(state);
}
BENCHMARK(BM_PlainBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Import(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = quarndb::QuarnDB::with_config(bench_config());
    quarndb::JsonValue copy = f.document;
    state.ResumeTiming();
    if (!db->import_data(std::move(copy))) std::abort();
    state.PauseTiming();
    db.reset();  // freeing the store is not part of an import
    state.ResumeTiming();
  }
  count_vectors(state);
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainRead(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    quarndb::JsonValue copy = f.document;
    state.ResumeTiming();
    std::vector<std::vector<float>> rows;
    rows.reserve(kCount);
    for (auto& [id, record] : copy["vectors"].items()) {
      std::vector<float> row;
      row.reserve(kDimension);
      for (const auto& x : record["embedding"]) row.push_back(static_cast<float>(x.get<double>()));
      rows.push_back(std::move(row));
    }
    benchmark::DoNotOptimize(rows);
    state.PauseTiming();
    copy = nullptr;
    rows.clear();
    state.ResumeTiming();
  }
  count_vectors(state);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quarndb::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_Export/iterations:3/real_time", "BM_PlainBuild/iterations:3/real_time");
  reporter.print_ratio("BM_Import/iterations:3/real_time", "BM_PlainRead/iterations:3/real_time");
  benchmark::Shutdown();
  return 0;
}
