#include "core/per_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace quarndb {
namespace {

std::atomic<int> made{0};
std::atomic<int> destroyed{0};

struct Counted {
  Counted() { made.fetch_add(1); }
  ~Counted() { destroyed.fetch_add(1); }
  int uses = 0;
};

// Each thread gets one object of its own however often it asks, and the object goes when the
// thread ends. The threads hold their objects at the same time, so the addresses must differ.
TEST(PerThread, OneObjectPerThreadDestroyedWhenTheThreadEnds) {
  static PerThread<Counted> per_thread;
  constexpr int kThreads = 4;
  std::vector<const Counted*> seen(kThreads);
  std::latch all_hold(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Counted* first = per_thread.get();
      bool same = first != nullptr;
      for (int i = 0; i < 3 && same; ++i) {
        same = per_thread.get() == first;
        if (same) ++first->uses;
      }
      seen[t] = first;
      all_hold.arrive_and_wait();
      EXPECT_TRUE(same);
      EXPECT_EQ(same ? first->uses : 0, 3);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::set<const Counted*>(seen.begin(), seen.end()).size(), size_t{kThreads});
  EXPECT_EQ(made.load(), kThreads);
  EXPECT_EQ(destroyed.load(), kThreads);
}

}  // namespace
}  // namespace quarndb
