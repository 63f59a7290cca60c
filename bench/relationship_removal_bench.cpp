// Removing every relationship of one hub, oldest first, for hubs of 10 000, 20 000 and 40 000
// edges. Removal must cost the same whatever the hub's degree, so the 40 000 run should take about
// four times the 10 000 run.
//
// Two settings, each beside the dict peer (erasing the same ordered pairs from a plain hash map
// holding what the store holds, the least any store indexed by pair must do):
// - BM_RemoveHub: the store holds the hub alone, so it grows with the hub and the larger runs also
//   pay for leaving the processor's caches (the peer's own 40 000 / 10 000 ratio shows how much);
// - BM_RemoveHubAmong: the store always holds 80 000 relationships, the hub's and others, so that
//   every size runs against the same amount of memory and the ratio shows the hub's degree alone.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_ratio.hpp"
#include "core/relationship_storage.hpp"

namespace {

using Pair = std::pair<std::string, std::string>;

constexpr int64_t kStoreSize = 80'000;

std::vector<Pair> hub_pairs(int64_t count) {
  std::vector<Pair> pairs;
  pairs.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) pairs.emplace_back("hub", "leaf" + std::to_string(i));
  return pairs;
}

// other_pairs fills the store up to kStoreSize with relationships between other identifiers.
std::vector<Pair> other_pairs(int64_t hub_size) {
  std::vector<Pair> pairs;
  for (int64_t i = hub_size; i < kStoreSize; ++i) {
    pairs.emplace_back("from" + std::to_string(i), "to" + std::to_string(i));
  }
  return pairs;
}

void remove_hub(benchmark::State& state, const std::vector<Pair>& others) {
  const std::vector<Pair> hub = hub_pairs(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<quarndb::RelationshipStorage>();
    for (const std::vector<Pair>* pairs : {&others, &hub}) {
      for (const auto& [source, target] : *pairs) {
        if (!store->add_relationship(source, target, quarndb::RelationshipType::Semantic, 0.5f,
                                     std::nullopt)) {
          std::abort();
        }
      }
    }
    state.ResumeTiming();
    // Added oldest first, so each removal takes the edge at the far end of the hub's list.
    for (const auto& [source, target] : hub) {
      if (!store->remove_relationship(source, target)) std::abort();
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}

void erase_hub(benchmark::State& state, const std::vector<Pair>& others) {
  const std::vector<Pair> hub = hub_pairs(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    absl::flat_hash_map<Pair, uint32_t> index;
    for (const std::vector<Pair>* pairs : {&others, &hub}) {
      for (const Pair& pair : *pairs) index.emplace(pair, static_cast<uint32_t>(index.size()));
    }
    state.ResumeTiming();
    for (const Pair& pair : hub) benchmark::DoNotOptimize(index.erase(pair));
  }
}

void BM_RemoveHub(benchmark::State& state) { remove_hub(state, {}); }
void BM_PlainErase(benchmark::State& state) { erase_hub(state, {}); }
void BM_RemoveHubAmong(benchmark::State& state) { remove_hub(state, other_pairs(state.range(0))); }
void BM_PlainEraseAmong(benchmark::State& state) { erase_hub(state, other_pairs(state.range(0))); }

#define HUB_SIZES(bm)                 \
  BENCHMARK(bm)                       \
      ->Arg(10'000)                   \
      ->Arg(20'000)                   \
      ->Arg(40'000)                   \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Iterations(3)                 \
      ->Repetitions(5)
HUB_SIZES(BM_RemoveHub);
HUB_SIZES(BM_PlainErase);
HUB_SIZES(BM_RemoveHubAmong);
HUB_SIZES(BM_PlainEraseAmong);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quarndb::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string suffix = "/iterations:3/repeats:5/real_time";
  auto name = [&](const char* bm, const char* size) {
    return std::string(bm) + "/" + size + suffix;
  };
  for (const auto& [subject, peer] : {std::pair{"BM_RemoveHub", "BM_PlainErase"},
                                      std::pair{"BM_RemoveHubAmong", "BM_PlainEraseAmong"}}) {
    reporter.print_ratio(name(subject, "40000"), name(subject, "10000"));
    reporter.print_ratio(name(peer, "40000"), name(peer, "10000"));
    for (const char* size : {"10000", "20000", "40000"}) {
      reporter.print_ratio(name(subject, size), name(peer, size));
    }
  }
  benchmark::Shutdown();
  return 0;
}
