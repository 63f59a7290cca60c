// The keys detection relates vectors by, kept for the rows of each shard of the vector store, and
// the lookup of one vector's matches among them.
//
//   shard.attach_index(keeps_settings, [&](const VectorShard::Rows& rows) {
//     return std::make_unique<StoredKeys>(settings, rows);
//   });
//   StoredMatchLookup lookup(my_values, my_time, needs, config, store);
//   shard.read_indexed([&](const ShardRowIndex* index, const VectorShard::Rows& rows) {
//     for (const StoredMatch& m : lookup.in_shard(shard, *as_stored_keys(index, settings), rows,
//                                                 self)) ...
//   });
//
// Detection for one new vector relates it only to vectors that share a key with it (a category
// value, a tag, a parent reference, a point in time within the window, a first path piece).
// Finding those by reading every stored row would cost each add what the store holds, so each
// shard keeps the keys of its rows, maintained as rows are added, moved, removed and given new
// metadata, and an add reads only the rows its keys find, and of those only the ones that may
// rank among what the analyzers keep.
//
// Thread safety: a StoredKeys is attached to one shard, changed only under the shard's write
// lock and read under its read lock. A lookup is one detection's own.
#pragma once

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/auto_relationships/config.hpp"
#include "core/auto_relationships/match_index.hpp"
#include "core/auto_relationships/prepared_vectors.hpp"
#include "core/vector_shard.hpp"
#include "core/vector_storage.hpp"

namespace quarndb {

// StoredKeys holds, for one shard's rows, the keys the analyzers of one set of derivation
// settings look matches up by: for each key the row numbers holding it, in ascending order; every
// row's point in time, in time order; and the size of every row's tag sets.
class StoredKeys final : public ShardRowIndex {
 public:
  enum class Kind : uint8_t { Category, Tag, AnyTag, PathHead };

  // Indexes every row of `rows` under interned `settings`.
  StoredKeys(std::shared_ptr<const DerivationSettings> settings, const VectorShard::Rows& rows);

  const std::shared_ptr<const DerivationSettings>& settings() const { return settings_; }

  void added(uint32_t row, const VectorRow& stored) override;
  void removed(uint32_t row, const VectorRow& stored) override;

  // rows_with calls fn(uint32_t row, bool certain), rows ascending, while fn returns true, for
  // every row whose field `field` of `kind` holds `key` (AnyTag: any tag at all; PathHead: field
  // 0 is the first path piece). Keys are filed by their hash: `certain` is false when rows of this
  // shard hold another key of the same hash, and the caller then compares the row's own keys.
  template <class Fn>
  void rows_with(Kind kind, size_t field, const TextKey& key, Fn&& fn) const {
    const uint64_t hash = key_hash(kind, field, key);
    auto text = texts_.find(hash);
    if (text == texts_.end()) return;
    const bool certain = !text->second.shared_hash;
    if (certain && text->second.text != key.text()) return;
    for (auto it = keys_.lower_bound({hash, 0}); it != keys_.end() && it->first == hash; ++it) {
      if (!fn(it->second, certain)) return;
    }
  }
  // rows_between calls fn(uint32_t row, Timestamp) for the rows whose point in time lies in
  // [from, to], in time order, while fn returns true.
  template <class Fn>
  void rows_between(Timestamp from, Timestamp to, Fn&& fn) const {
    for (auto it = times_.lower_bound({from, 0}); it != times_.end() && it->first <= to; ++it) {
      if (!fn(it->second, it->first)) return;
    }
  }
  // rows_nearest calls fn(uint32_t row, Timestamp) for the rows whose point in time lies in
  // [from, to], nearest to `center` first, while fn returns true.
  template <class Fn>
  void rows_nearest(Timestamp center, Timestamp from, Timestamp to, Fn&& fn) const {
    // The distance of two instants always fits 64 bits unsigned.
    const auto distance = [&](Timestamp t) {
      const auto a = static_cast<uint64_t>(t.time_since_epoch().count());
      const auto c = static_cast<uint64_t>(center.time_since_epoch().count());
      return t >= center ? a - c : c - a;
    };
    auto later = times_.lower_bound({center, 0});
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
  // tag_set_size is how many distinct tags the row holds in tag field `field`.
  uint32_t tag_set_size(size_t field, uint32_t row) const { return tag_sizes_[field][row]; }

  // values_of is what the analyzers read of a stored row under the settings; null for a row
  // without metadata, which holds no key.
  const DetectionValues* values_of(const VectorRow& stored) const {
    return stored.metadata != nullptr ? stored_values(*stored.metadata, settings_) : nullptr;
  }

 private:
  // The text filed under a hash, and whether rows hold another text of that hash too.
  struct KeyText {
    std::string text;
    uint32_t uses = 0;
    bool shared_hash = false;
  };

  static uint64_t key_hash(Kind kind, size_t field, const TextKey& key);
  // for_each_key calls fn(uint64_t hash, std::string_view text) for every key of `values` the
  // settings ask for.
  template <class Fn>
  void for_each_key(const DetectionValues& values, Fn&& fn) const;

  std::shared_ptr<const DerivationSettings> settings_;
  absl::btree_set<std::pair<uint64_t, uint32_t>> keys_;
  absl::flat_hash_map<uint64_t, KeyText> texts_;
  absl::btree_set<std::pair<Timestamp, uint32_t>> times_;
  std::vector<std::vector<uint32_t>> tag_sizes_;  // per tag field, per row
};

// StoredMatch is a stored row that a lookup of one vector's analysis may find.
struct StoredMatch {
  uint32_t row;
  // Whether a metadata or hierarchical lookup finds it, so that the analyzers read its values;
  // a row found by its point in time alone is read for that time only.
  bool valued;
  // Whether it is among the category matches the metadata analyzer takes, and whether the vector
  // names it as a parent.
  bool taken = false;
  bool parent = false;
  // Its point in time, when found by it.
  Timestamp time{};
};

// StoredMatchLookup finds, shard by shard, the stored rows that the lookups of one vector's
// analysis may find and that may rank among what the analyzers keep: a superset of those (the
// analyzers still apply their rules), with the first `max_relationships_per_vector` category
// matches of each field exactly, since the metadata analyzer takes only those; no tag matches
// once those outrank every tag proposal; and of the rows found only by a tag or by a point in
// time, only those whose proposal `max_relationships_per_vector` proposals seen before do not
// outrank. The shards must be looked into in the store's order, each once.
class StoredMatchLookup {
 public:
  // The lookup of `mine`, whose point in time is `my_time`, in `store` under the analyzers of
  // `needs` configured by `config`; `mine` and `config` must outlive it.
  StoredMatchLookup(const DetectionValues& mine, Timestamp my_time, AnalyzerNeeds needs,
                    const AutoRelationshipConfig& config, const VectorStorage& store);

  // in_shard returns the matches among the rows of `shard`, indexed by `keys`, ascending by row
  // and each row once, leaving out the row `self` (the vector's own, when this shard holds it).
  // The list is valid until the next call.
  const std::vector<StoredMatch>& in_shard(const VectorShard& shard, const StoredKeys& keys,
                                           const VectorShard::Rows& rows,
                                           std::optional<uint32_t> self);

 private:
  // A proposal as an analyzer ranks it: by `key`, highest first, then by its place in the order
  // the analyzer makes proposals in (the store's order, then the order of its rules).
  struct Ranked {
    float key;
    uint64_t place;
  };
  struct RanksBefore {
    bool operator()(const Ranked& a, const Ranked& b) const {
      return a.key > b.key || (a.key == b.key && a.place < b.place);
    }
  };
  // Best holds the best `limit` proposals seen of one analyzer, the last of them on top.
  using Best = std::priority_queue<Ranked, std::vector<Ranked>, RanksBefore>;
  // A tag of the vector found in a row's tag field.
  struct TagHit {
    uint32_t row;
    uint32_t field;
    uint32_t shared;  // 1 for a shared tag, 0 for any tag at all
  };

  uint64_t place(uint32_t row, uint32_t rule) const {
    return shards_seen_ << 34 | uint64_t{row} << 2 | rule;
  }
  // admit offers a proposal to `best`: false when `limit` proposals seen rank before it, so it can
  // never be kept.
  bool admit(Best& best, const Ranked& proposal) const;

  void find_metadata(const VectorShard& shard, const StoredKeys& keys,
                     const VectorShard::Rows& rows, std::optional<uint32_t> self);
  void take_categories(const StoredKeys& keys, const VectorShard::Rows& rows,
                       std::optional<uint32_t> self);
  void find_tags(const StoredKeys& keys, const VectorShard::Rows& rows,
                 std::optional<uint32_t> self);
  void rank_metadata(const StoredKeys& keys, size_t metadata_rows);
  void find_times(const StoredKeys& keys, std::optional<uint32_t> self);

  const DetectionValues* mine_;
  Timestamp my_time_;
  const AutoRelationshipConfig* config_;
  uint64_t limit_;
  AnalyzerNeeds needs_;
  uint64_t shards_seen_ = 0;
  std::vector<StoredMatch> found_;

  // Metadata. The parents the vector names, each with the shard that would hold it.
  std::vector<std::pair<const VectorShard*, std::string_view>> parents_;
  bool categories_counted_;
  // The category matches taken so far in each field, the rows among them, and whether a tag
  // proposal may still make the cut beside them.
  std::vector<uint64_t> category_taken_;
  uint64_t category_proposals_ = 0;
  bool tags_needed_;
  std::vector<TagHit> tag_hits_;
  Best best_metadata_;
  // The highest score any tag proposal may have (MetadataAnalyzer::best_tag_score).
  float best_tag_score_;

  // Temporal. The strengths are ordered when none can be NaN; nearest_first_ when strength never
  // grows with distance, so that a walk out from the vector's time may stop at the first row
  // that `limit` rows seen outrank.
  std::optional<TimeReach> reach_;
  bool times_cut_;
  bool nearest_first_;
  Best strongest_;
  // The highest strength any temporal proposal may have (that of the same instant).
  float best_strength_;
};

// as_stored_keys is the attached index as StoredKeys when it is one kept under `settings`, else
// null.
const StoredKeys* as_stored_keys(const ShardRowIndex* index,
                                 const std::shared_ptr<const DerivationSettings>& settings);

}  // namespace quarndb
