// BestCandidates keeps the best `limit` of a stream of scored candidates, ranked by score
// descending and, for equal scores, by arrival: exactly the head of a stable sort of the whole
// stream, without storing or sorting the rest. Identifiers are copied only when admitted.
//
//   BestCandidates best(2 * top_k);
//   for (...) if (best.admits(score)) best.push(score, std::string(id));
//   std::vector<BestCandidates::Entry> ranked = std::move(best).take_sorted();
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quarndb {

class BestCandidates {
 public:
  struct Entry {
    float score;
    uint64_t arrival;
    std::string id;
  };

  // limit must be at least 1; scores must not be NaN.
  explicit BestCandidates(uint64_t limit) : limit_(limit) {}

  // admits tells whether a candidate arriving now with this score would be kept (for now).
  bool admits(float score) const { return !full() || score > lowest(); }
  // full tells whether a candidate must now beat lowest() to be kept; lowest is the score of the
  // candidate that ranks last (call it only when full).
  bool full() const { return heap_.size() >= limit_; }
  float lowest() const { return heap_.front().score; }

  // push adds a candidate; call it only when admits(score) holds.
  void push(float score, std::string id) {
    if (heap_.size() == limit_) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.pop_back();
    }
    heap_.push_back(Entry{score, arrivals_++, std::move(id)});
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
  }

  // take_sorted returns the kept candidates, best first.
  std::vector<Entry> take_sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
    return std::move(heap_);
  }

 private:
  // The heap's front is the candidate that ranks last, the first to leave when a better one comes.
  static bool ranks_before(const Entry& a, const Entry& b) {
    return a.score > b.score || (a.score == b.score && a.arrival < b.arrival);
  }

  uint64_t limit_;
  uint64_t arrivals_ = 0;
  std::vector<Entry> heap_;
};

}  // namespace quarndb
