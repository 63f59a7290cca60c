// Indexes of the keys through which detection's analyzers relate vectors, over one set of
// prepared vectors; the range of times the temporal analyzer looks up; and the scratch set in
// which an analysis gathers the positions it visits.
//
//   MatchIndex index;
//   index.build(prepared.entries(), settings);
//   for (uint32_t at : index.path_heads(key)) { ... }  // entries whose path begins with `key`
//
// An analyzer whose rule relates two vectors only when they share a key (a category value, a tag,
// a parent reference, a point in time within the window, a first path piece) looks its matches up
// here instead of comparing the vector with every other one. Every list holds positions in the
// set in ascending order, which is the order the analyzers visit (the store's order), so an
// analysis visiting matches only proposes what one visiting every vector proposes.
//
// Thread safety: a built index is read-only; PositionSet is one analysis's own
// scratch.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/auto_relationships/prepared_vectors.hpp"

namespace quarndb {

class MatchIndex {
 public:
  // build indexes every keyed entry's keys that `needs` ask for. The entries (and the metadata
  // their keys view) must outlive the index. Given `only_for`, the index is narrow: it keeps only
  // the keys `only_for` holds too, which is all an analysis of that one vector looks up, and then
  // serves no other analysis.
  void build(std::span<const PreparedVector> entries, AnalyzerNeeds needs,
             const PreparedVector* only_for = nullptr);

  // Metadata: the entries whose category field `field` holds `key`, whose tag field `field`
  // holds the tag `key`, whose tag field `field` holds any tag, whose identifier is `id`.
  std::span<const Position> categories(size_t field, const TextKey& key) const;
  std::span<const Position> tags(size_t field, const TextKey& key) const;
  std::span<const Position> tagged(size_t field) const;
  std::span<const Position> identified(std::string_view id) const;
  // tag_set_size is how many distinct tags the entry at `at` holds in tag field `field`, so the
  // overlap of two tag sets is known from the postings alone, without reading either set.
  uint32_t tag_set_size(size_t field, Position at) const {
    return narrow_ ? static_cast<uint32_t>(entries_[at].values->tag_set(field).size())
                   : tag_set_sizes_[field][at];
  }
  // Hierarchical: the entries whose category path begins with `key`, and those whose path may be
  // all of `path` (found by a hash of the whole path: the caller compares the pieces).
  std::span<const Position> path_heads(const TextKey& key) const;
  std::span<const Position> maybe_same_paths(std::span<const TextKey> path) const;
  // Temporal: calls fn(Position) for every entry whose point in time lies in [from, to].
  template <class Fn>
  void times_between(Timestamp from, Timestamp to, Fn&& fn) const {
    if (narrow_) {
      for (size_t at = 0; at < entries_.size(); ++at) {
        const Timestamp t = entries_[at].point_in_time;
        if (entries_[at].keyed && from <= t && t <= to) fn(static_cast<Position>(at));
      }
      return;
    }
    auto it = std::lower_bound(times_.begin(), times_.end(), from,
                               [](const auto& entry, Timestamp t) { return entry.first < t; });
    for (; it != times_.end() && it->first <= to; ++it) fn(it->second);
  }

 private:
  struct KeyHash {
    size_t operator()(const TextKey& key) const { return key.hash(); }
  };
  struct KeyEqual {
    bool operator()(const TextKey& a, const TextKey& b) const { return same(a, b); }
  };
  using Postings = absl::flat_hash_map<TextKey, std::vector<Position>, KeyHash, KeyEqual>;

  static std::span<const Position> find(const Postings& postings, const TextKey& key);

  std::vector<Postings> categories_;
  std::vector<Postings> tags_;
  std::vector<std::vector<Position>> tagged_;
  std::vector<std::vector<uint32_t>> tag_set_sizes_;
  absl::flat_hash_map<std::string_view, std::vector<Position>> identified_;
  Postings path_heads_;
  absl::flat_hash_map<uint64_t, std::vector<Position>> whole_paths_;
  std::vector<std::pair<Timestamp, Position>> times_;  // ordered by time, then position
  // A narrow index is read once, for one vector: it reads tag set sizes and times off the entries
  // instead of copying them for every entry first.
  bool narrow_ = false;
  std::span<const PreparedVector> entries_;
};

// TimeReach is the range of points in time the temporal analyzer looks up for a vector at `at`
// with a window of `window_secs`: every instant whose whole-second distance from `at` may be
// within the window. Nothing when the window is negative, which relates nothing.
struct TimeReach {
  Timestamp from;
  Timestamp to;
  static std::optional<TimeReach> of(Timestamp at, int64_t window_secs);
};

// PositionSet gathers the positions one analysis visits, each once, and hands them back in
// ascending order: sorted when there are few, read off a bitmap when there are many. Cleared by
// each visit, so a thread reuses one across a batch without touching all of it again.
class PositionSet {
 public:
  // reset readies the set for positions below `size`, clearing any an earlier analysis left
  // behind (one that ended by an exception).
  void reset(size_t size);
  void insert(Position at) {
    uint64_t& word = bits_[at >> 6];
    const uint64_t bit = uint64_t{1} << (at & 63);
    if ((word & bit) == 0) {
      word |= bit;
      list_[count_++] = at;
    }
  }
  template <class Range>
  void insert_all(const Range& positions) {
    for (Position at : positions) insert(at);
  }
  // visit calls fn(Position) for every position inserted, ascending, while fn returns true, and
  // leaves the set empty.
  template <class Fn>
  void visit(Fn&& fn) {
    const std::span<Position> inserted(list_.data(), count_);
    // A bitmap read costs one word per 64 positions; a sort about log2(n) steps per position.
    if (count_ * 16 < bits_.size()) {
      std::sort(inserted.begin(), inserted.end());
      for (Position at : inserted) {
        if (!fn(at)) break;
      }
    } else {
      bool going = true;
      for (size_t w = 0; going && w < bits_.size(); ++w) {
        for (uint64_t word = bits_[w]; going && word != 0; word &= word - 1) {
          going = fn(static_cast<Position>(w * 64 + static_cast<size_t>(__builtin_ctzll(word))));
        }
      }
    }
    for (Position at : inserted) bits_[at >> 6] = 0;
    count_ = 0;
  }

 private:
  std::vector<uint64_t> bits_;
  // list_ has room for every position, so inserting never allocates.
  std::vector<Position> list_;
  size_t count_ = 0;
};

}  // namespace quarndb
