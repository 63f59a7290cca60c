// BestCandidates keeps the best `limit` of a stream of scored candidates, ranked by score
// descending and, for equal scores, by arrival: exactly the head of a stable sort of the whole
// stream, without storing or sorting the rest. Identifiers are copied only when admitted, into a
// slot that the candidate it displaces leaves free, so the heap itself moves small entries only.
//
//   BestCandidates best(2 * top_k);
//   for (...) if (best.admits(score)) best.push(score, id);
//   std::vector<BestCandidates::Entry> ranked = std::move(best).take_sorted();
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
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
  void push(float score, std::string_view id) {
    size_t slot;
    if (heap_.size() == limit_) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      slot = heap_.back().slot;
      heap_.pop_back();
    } else {
      slot = ids_.size();
      ids_.emplace_back();
    }
    ids_[slot].assign(id);
    heap_.push_back(Ranked{score, arrivals_++, slot});
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
  }

  // take_sorted returns the kept candidates, best first.
  std::vector<Entry> take_sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
    std::vector<Entry> sorted;
    sorted.reserve(heap_.size());
    for (const Ranked& r : heap_) {
      sorted.push_back(Entry{r.score, r.arrival, std::move(ids_[r.slot])});
    }
    return sorted;
  }

 private:
  // Ranked is a kept candidate as the heap holds it: its identifier waits in ids_[slot].
  struct Ranked {
    float score;
    uint64_t arrival;
    size_t slot;
  };

  // The heap's front is the candidate that ranks last, the first to leave when a better one comes.
  // A function object rather than a function, so that the heap's comparisons are inlined.
  struct RanksBefore {
    bool operator()(const Ranked& a, const Ranked& b) const {
      return a.score > b.score || (a.score == b.score && a.arrival < b.arrival);
    }
  };
  static constexpr RanksBefore ranks_before{};

  uint64_t limit_;
  uint64_t arrivals_ = 0;
  std::vector<Ranked> heap_;
  std::vector<std::string> ids_;
};

}  // namespace quarndb
