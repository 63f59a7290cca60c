// The one top-k of the core. TopRanked keeps the best `limit` items of a stream, ranked by a score
// descending and, for equal scores, by an order ascending: exactly the head of a stable sort of the
// stream listed in that order, cut to `limit`, whatever order the items are offered in, as long as
// no score is NaN. The item that ranks last lies on top of a heap, so one that cannot be kept costs
// one comparison. BestCandidates is the search's: identifiers ranked in arrival order, copied only
// when admitted, into a slot that the candidate it displaces leaves free, so the heap itself moves
// small entries only.
//
//   BestCandidates best(2 * top_k);
//   for (...) if (best.admits(score)) best.push(score, id);
//   std::vector<BestCandidates::Entry> ranked = std::move(best).take_sorted();
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarndb {

template <class Item>
class TopRanked {
 public:
  struct Ranked {
    float score;
    uint64_t order;
    Item item;
  };

  explicit TopRanked(uint64_t limit) : limit_(limit) {}

  // full tells whether an item must now outrank last() to be kept; last is the item that ranks
  // last (call it only when full).
  bool full() const { return limit_ > 0 && heap_.size() >= limit_; }
  const Ranked& last() const { return heap_.front(); }
  size_t size() const { return heap_.size(); }

  // offer keeps `r` unless `limit` kept items rank before it: then it never can be kept, and offer
  // returns false.
  bool offer(Ranked r) {
    if (limit_ == 0) return false;
    if (full()) {
      if (ranks_before(heap_.front(), r)) return false;
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.back() = std::move(r);
    } else {
      heap_.push_back(std::move(r));
    }
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    return true;
  }

  // take_sorted returns the kept items, best first.
  std::vector<Ranked> take_sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
    return std::move(heap_);
  }

 private:
  // The heap's front is the item that ranks last, the first to leave when a better one comes.
  // A function object rather than a function, so that the heap's comparisons are inlined.
  struct RanksBefore {
    bool operator()(const Ranked& a, const Ranked& b) const {
      return a.score > b.score || (a.score == b.score && a.order < b.order);
    }
  };
  static constexpr RanksBefore ranks_before{};

  uint64_t limit_;
  std::vector<Ranked> heap_;
};

class BestCandidates {
 public:
  struct Entry {
    float score;
    uint64_t arrival;
    std::string id;
  };

  // limit must be at least 1; scores must not be NaN.
  explicit BestCandidates(uint64_t limit) : top_(limit) {}

  // admits tells whether a candidate arriving now with this score would be kept (for now): it
  // arrives after every kept one, so it must score above the last.
  bool admits(float score) const { return !full() || score > lowest(); }
  // full tells whether a candidate must now beat lowest() to be kept; lowest is the score of the
  // candidate that ranks last (call it only when full).
  bool full() const { return top_.full(); }
  float lowest() const { return top_.last().score; }

  // push adds a candidate; call it only when admits(score) holds.
  void push(float score, std::string_view id) {
    size_t slot;
    if (full()) {
      slot = top_.last().item;  // the candidate that leaves frees its slot
    } else {
      slot = ids_.size();
      ids_.emplace_back();
    }
    ids_[slot].assign(id);
    top_.offer({score, arrivals_++, slot});
  }

  // take_sorted returns the kept candidates, best first.
  std::vector<Entry> take_sorted() && {
    std::vector<Entry> sorted;
    sorted.reserve(top_.size());
    for (const auto& r : std::move(top_).take_sorted()) {
      sorted.push_back(Entry{r.score, r.order, std::move(ids_[r.item])});
    }
    return sorted;
  }

 private:
  TopRanked<size_t> top_;  // each kept candidate's identifier waits in ids_[item]
  uint64_t arrivals_ = 0;
  std::vector<std::string> ids_;
};

}  // namespace quarndb
