#include "core/best_candidates.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quarndb {
namespace {

// The selection must give exactly the head of a stable sort by score, descending; many equal
// scores make the arrival order matter.
TEST(BestCandidates, EqualsStableSortThenCut) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const size_t n = rng() % 300;
    const uint64_t limit = 1 + rng() % 40;
    std::vector<std::pair<float, std::string>> all;
    BestCandidates best(limit);
    for (size_t i = 0; i < n; ++i) {
      const float score = static_cast<float>(rng() % 7) / 4.0f - 0.5f;
      all.emplace_back(score, std::to_string(i));
      if (best.admits(score)) best.push(score, std::to_string(i));
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    if (all.size() > limit) all.resize(limit);
    const auto kept = std::move(best).take_sorted();
    ASSERT_EQ(kept.size(), all.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].score, all[i].first);
      EXPECT_EQ(kept[i].id, all[i].second) << "round " << round << " rank " << i;
    }
  }
}

TEST(BestCandidates, UnboundedLimitKeepsEverything) {
  BestCandidates best(std::numeric_limits<uint64_t>::max());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(best.admits(0.0f));
    best.push(static_cast<float>(i % 3), std::to_string(i));
  }
  EXPECT_EQ(std::move(best).take_sorted().size(), 50u);
}

}  // namespace
}  // namespace quarndb
