#include "core/random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace quarndb {
namespace {

using Bytes = std::array<unsigned char, 16>;

Bytes batched() {
  Bytes b{};
  fill_random_batched(b.data(), b.size());
  return b;
}

// Read-ahead hands every byte out once: many requests across several refills and threads never
// repeat a 16-byte value.
TEST(FillRandomBatched, NeverHandsOutTheSameBytesTwice) {
  std::vector<std::vector<Bytes>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(batched());
    });
  }
  for (auto& t : threads) t.join();
  std::set<Bytes> seen;
  for (const auto& out : per_thread) seen.insert(out.begin(), out.end());
  EXPECT_EQ(seen.size(), 4u * 2000u);
}

// A child process does not hand out the bytes its parent read ahead before fork(), which the
// parent hands out next.
TEST(FillRandomBatched, ChildAfterForkReadsFreshBytes) {
  (void)batched();  // fills this thread's read-ahead
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Bytes b = batched();
    const bool written = write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  const Bytes mine = batched();
  Bytes theirs{};
  ASSERT_EQ(read(fds[0], theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(mine, theirs);
}

}  // namespace
}  // namespace quarndb
