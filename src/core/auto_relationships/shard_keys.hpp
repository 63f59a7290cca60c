// ShardKeys: the keys through which detection's analyzers relate vectors, kept for the rows of one
// shard of the store (or of a caller's map laid out as one, MapRows), so that an analysis looks its
// matches up instead of comparing the vector with every other one.
//
//   ShardKeys keys(settings);
//   keys.add(row, derive_detection_values(metadata_view(record.get()), *settings), time);
//   keys.rows_with(KeyRef::of(KeyKind::Tag, 0, "news"), [&](uint32_t r) { return use(r); });
//
// A key is a category value of one category field, a tag of one tag field, "any tag" of one tag
// field, or a leading run of category path pieces; each is filed under the exact text, so a lookup
// finds exactly the rows that hold it, in ascending row order (the order analyzers visit). Beside
// the keys: every row's point in time, in time order, and the sizes of its tag sets and of its
// path, so that an analysis learns what it ranks by from the keys alone.
//
// Thread safety: none of its own; KeyIndex guards the store's shards, and a map's are one run's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/auto_relationships/detection_values.hpp"

namespace quarndb {

// KeyKind is what a key of ShardKeys stands for.
enum class KeyKind : uint8_t { Category, Tag, AnyTag, PathPrefix };

// KeyRef names one key: its kind, the index of its field among the settings' fields of that kind
// (0 for a path prefix), its text, and the hash it is filed under, computed once by `of` so that a
// key looked up in every shard is hashed once.
struct KeyRef {
  KeyKind kind;
  uint32_t field;
  std::string_view text;
  size_t hash;

  static KeyRef of(KeyKind kind, size_t field, std::string_view text);
};

// path_prefixes are the texts of the PathPrefix keys of a category path: one per leading run of
// its pieces, shortest first, each piece written as its length (four bytes) and its bytes, so that
// two runs have the same text exactly when they have the same pieces.
std::vector<std::string> path_prefixes(std::span<const TextKey> path);

class ShardKeys {
 public:
  // Keys for the values that `settings` ask for.
  explicit ShardKeys(std::shared_ptr<const DerivationSettings> settings);

  const std::shared_ptr<const DerivationSettings>& settings() const { return settings_; }

  // add files the row `row` with its values derived under settings() and its point in time;
  // remove takes them out again (a row's values never change while it holds its number, so they
  // name what was filed). Either may throw std::bad_alloc part way; the keys are then to be
  // dropped, never read again.
  void add(uint32_t row, const DetectionValues& values, Timestamp time);
  void remove(uint32_t row, const DetectionValues& values, Timestamp time);

  // rows_with calls fn(uint32_t row), rows ascending, while fn returns true, for every row that
  // holds `key`.
  template <class Fn>
  void rows_with(const KeyRef& key, Fn&& fn) const {
    auto entry = postings_.find(key);
    if (entry == postings_.end()) return;
    for (const uint32_t row : entry->second) {
      if (!fn(row)) return;
    }
  }
  // rows_between calls fn(uint32_t row, Timestamp) for the rows whose point in time lies in
  // [from, to], in time order, while fn returns true.
  template <class Fn>
  void rows_between(Timestamp from, Timestamp to, Fn&& fn) const {
    for (auto it = first_at_or_after(from); it != times_.end() && it->first <= to; ++it) {
      if (!fn(it->second, it->first)) return;
    }
  }
  // rows_nearest calls fn(uint32_t row, Timestamp) for the rows whose point in time lies in
  // [from, to], nearest to `center` first (the later of two equally near), while fn returns true.
  template <class Fn>
  void rows_nearest(Timestamp center, Timestamp from, Timestamp to, Fn&& fn) const {
    // The distance of two instants always fits 64 bits unsigned.
    const auto distance = [&](Timestamp t) {
      const auto a = static_cast<uint64_t>(t.time_since_epoch().count());
      const auto c = static_cast<uint64_t>(center.time_since_epoch().count());
      return t >= center ? a - c : c - a;
    };
    auto later = first_at_or_after(center);
    auto earlier = later;
    for (;;) {
      const bool has_later = later != times_.end() && later->first <= to;
      const bool has_earlier = earlier != times_.begin() && std::prev(earlier)->first >= from;
      if (!has_later && !has_earlier) return;
      if (has_later &&
          (!has_earlier || distance(later->first) <= distance(std::prev(earlier)->first))) {
        if (!fn(later->second, later->first)) return;
        ++later;
      } else {
        --earlier;
        if (!fn(earlier->second, earlier->first)) return;
      }
    }
  }
  // tag_set_size is how many distinct tags the row holds in tag field `field`; path_length how
  // many pieces its category path has.
  uint32_t tag_set_size(size_t field, uint32_t row) const { return tag_sizes_[field][row]; }
  uint32_t path_length(uint32_t row) const { return path_lengths_[row]; }

 private:
  // A key as the postings hold it.
  struct KeyName {
    KeyKind kind;
    uint32_t field;
    std::string text;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(const KeyName& name) const;
    size_t operator()(const KeyRef& key) const { return key.hash; }
  };
  struct NameEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.kind == b.kind && a.field == b.field && std::string_view(a.text) == b.text;
    }
  };

  // for_each_key calls fn(const KeyRef&) for every key of `values` the settings ask for.
  template <class Fn>
  void for_each_key(const DetectionValues& values, Fn&& fn) const;
  // set_row_size sets the row's entry of a per-row list, growing it to hold the row.
  static void set_row_size(std::vector<uint32_t>& sizes, uint32_t row, size_t size);

  using TimedRow = std::pair<Timestamp, uint32_t>;
  // first_at_or_after is the first entry of times_ at `time` or later.
  std::vector<TimedRow>::const_iterator first_at_or_after(Timestamp time) const {
    return std::lower_bound(times_.begin(), times_.end(), TimedRow{time, 0});
  }

  std::shared_ptr<const DerivationSettings> settings_;
  // Each key's rows, ascending: four bytes a row, appended as rows are added (a new row has the
  // highest number), and moved over when one leaves from the middle. Every container here leaves
  // itself as it was when an insertion fails for want of memory (a node-based map, vectors of
  // plain values); Abseil's B-tree would lose a node.
  std::unordered_map<KeyName, std::vector<uint32_t>, NameHash, NameEqual> postings_;
  // Every row's point in time, in time order, then row order. A sorted vector rather than a
  // node-based set: every analysis looks its time up in every part and walks out from there, and
  // in one block of memory that costs a few cache lines, where a set's nodes, spread over the
  // heap, cost a miss a step and more the more rows there are. An add moves the later entries of
  // its part over, as the postings do.
  std::vector<TimedRow> times_;
  std::vector<std::vector<uint32_t>> tag_sizes_;  // per tag field, per row
  std::vector<uint32_t> path_lengths_;            // per row
};

}  // namespace quarndb
