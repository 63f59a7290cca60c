#include "core/auto_relationships/stored_keys.hpp"

#include <absl/hash/hash.h>

#include <algorithm>

#include "core/auto_relationships/analyzers.hpp"

namespace quarndb {

StoredKeys::StoredKeys(std::shared_ptr<const DerivationSettings> settings,
                       const VectorShard::Rows& rows)
    : settings_(std::move(settings)) {
  for (uint32_t r = 0; r < rows.size(); ++r) added(r, rows.row(r));
}

uint64_t StoredKeys::key_hash(Kind kind, size_t field, const TextKey& key) {
  return absl::HashOf(static_cast<uint8_t>(kind), field, key.hash());
}

template <class Fn>
void StoredKeys::for_each_key(const DetectionValues& values, Fn&& fn) const {
  if (settings_->needs.metadata) {
    const std::span<const TextKey> categories = values.categories();
    for (size_t k = 0; k < categories.size(); ++k) {
      if (categories[k].present()) fn(key_hash(Kind::Category, k, categories[k]));
    }
    for (size_t k = 0; k < values.tag_set_count(); ++k) {
      const std::span<const TextKey> set = values.tag_set(k);
      if (set.empty()) continue;
      fn(key_hash(Kind::AnyTag, k, TextKey()));
      for (const TextKey& tag : set) fn(key_hash(Kind::Tag, k, tag));
    }
  }
  if (settings_->needs.hierarchical && !values.path().empty()) {
    fn(key_hash(Kind::PathHead, 0, values.path()[0]));
  }
}

void StoredKeys::added(uint32_t row, const VectorRow& stored) {
  const DetectionValues* values = values_of(stored);
  if (values != nullptr) for_each_key(*values, [&](uint64_t key) { keys_.insert({key, row}); });
  if (settings_->needs.temporal) {
    const Timestamp time =
        values != nullptr ? values->point_in_time.value_or(stored.created_at) : stored.created_at;
    times_.insert({time, row});
  }
}

void StoredKeys::removed(uint32_t row, const VectorRow& stored) {
  // A stored version's values never change, so they name the keys it was filed under.
  const DetectionValues* values = values_of(stored);
  if (values != nullptr) for_each_key(*values, [&](uint64_t key) { keys_.erase({key, row}); });
  if (settings_->needs.temporal) {
    const Timestamp time =
        values != nullptr ? values->point_in_time.value_or(stored.created_at) : stored.created_at;
    times_.erase({time, row});
  }
}

const StoredKeys* as_stored_keys(const ShardRowIndex* index,
                                 const std::shared_ptr<const DerivationSettings>& settings) {
  const auto* keys = dynamic_cast<const StoredKeys*>(index);
  return keys != nullptr && keys->settings() == settings ? keys : nullptr;
}

StoredMatchLookup::StoredMatchLookup(const DetectionValues& mine, Timestamp my_time,
                                     AnalyzerNeeds needs, const AutoRelationshipConfig& config,
                                     const VectorStorage& store)
    : mine_(&mine),
      my_time_(my_time),
      config_(&config),
      needs_(needs),
      reach_(needs.temporal ? TimeReach::of(my_time, config.temporal_config.window_secs)
                            : std::nullopt),
      times_cut_(TemporalAnalyzer::strengths_ordered(config)),
      nearest_first_(times_cut_ && config.temporal_config.strength_factor >= 0.0f),
      categories_counted_(MetadataAnalyzer::category_rule_proposes(config)),
      category_taken_(mine.categories().size()),
      tags_needed_(MetadataAnalyzer::tags_may_rank(config, 0, 0)) {
  if (needs.metadata) {
    for (const TextKey& parent : mine.parents()) {
      if (parent.present()) parents_.emplace_back(&store.home_shard(parent.text()), parent.text());
    }
  }
}

void StoredMatchLookup::take_categories(const StoredKeys& keys, const VectorShard::Rows& rows,
                                        std::optional<uint32_t> self) {
  // The metadata analyzer takes the first `limit` category matches of each field in the store's
  // order, so exactly those are found: the shards come in that order and each one's rows ascend.
  const uint64_t limit = config_->max_relationships_per_vector;
  const std::span<const TextKey> my_categories = mine_->categories();
  for (size_t k = 0; k < my_categories.size(); ++k) {
    if (!my_categories[k].present() || category_taken_[k] >= limit) continue;
    keys.rows_with(StoredKeys::Kind::Category, k, my_categories[k], [&](uint32_t r) {
      if (r == self) return true;
      const DetectionValues* values = keys.values_of(rows.row(r));
      if (values == nullptr || !same(values->categories()[k], my_categories[k])) return true;
      found_.push_back({r, true, true, {}});
      return ++category_taken_[k] < limit;
    });
  }
}

void StoredMatchLookup::find_times(const StoredKeys& keys, std::optional<uint32_t> self) {
  const int64_t window = config_->temporal_config.window_secs;
  const uint64_t limit = config_->max_relationships_per_vector;
  const uint64_t shard = shards_seen_ << 32;
  // consider keeps a row unless `limit` rows seen rank before it, in which case it is never
  // kept, nor proposed; it returns false once no row farther away can be kept either.
  const auto consider = [&](uint32_t r, Timestamp time) {
    if (r == self) return true;
    const std::optional<float> closeness = TemporalAnalyzer::closeness(my_time_, time, window);
    if (!closeness) return !nearest_first_;
    if (times_cut_) {
      const Ranked ranked{TemporalAnalyzer::strength(*closeness, *config_), shard | r};
      if (limit == 0) return false;
      if (strongest_.size() == limit && RanksBefore()(strongest_.top(), ranked)) {
        return !(nearest_first_ && ranked.strength < strongest_.top().strength);
      }
      strongest_.push(ranked);
      if (strongest_.size() > limit) strongest_.pop();
    }
    found_.push_back({r, false, false, time});
    return true;
  };
  if (nearest_first_) {
    keys.rows_nearest(my_time_, reach_->from, reach_->to, consider);
  } else {
    keys.rows_between(reach_->from, reach_->to, consider);
  }
}

const std::vector<StoredMatch>& StoredMatchLookup::in_shard(const VectorShard& shard,
                                                            const StoredKeys& keys,
                                                            const VectorShard::Rows& rows,
                                                            std::optional<uint32_t> self) {
  found_.clear();
  const DetectionValues& mine = *mine_;
  using Kind = StoredKeys::Kind;
  const auto find_valued = [&](uint32_t r) {
    if (r != self) found_.push_back({r, true, false, {}});
    return true;
  };
  if (needs_.metadata) {
    if (categories_counted_) take_categories(keys, rows, self);
    for (const auto& [home, parent] : parents_) {
      if (home != &shard) continue;
      if (const std::optional<uint32_t> r = rows.find(parent)) find_valued(*r);
    }
  }
  // Every row is listed once, the category matches first among its repeats.
  const auto by_row = [](const StoredMatch& a, const StoredMatch& b) {
    return a.row != b.row ? a.row < b.row : a.taken > b.taken;
  };
  if (categories_counted_ && !found_.empty()) {
    // The rows taken here count once each, however many fields took them, as the analyzer
    // counts its category proposals. Once they outrank every tag proposal, the analyzer walks no
    // tags, so the tags of this shard and the later ones need no lookup.
    std::sort(found_.begin(), found_.end(), by_row);
    for (size_t i = 0; i < found_.size(); ++i) {
      if (found_[i].taken && (i == 0 || found_[i - 1].row != found_[i].row)) ++category_proposals_;
    }
    if (tags_needed_) tags_needed_ = MetadataAnalyzer::tags_may_rank(*config_, category_proposals_, 0);
  }
  if (needs_.metadata && tags_needed_) {
    const bool any_tag = config_->metadata_config.min_shared_tags == 0;
    for (size_t k = 0; k < mine.tag_set_count(); ++k) {
      const std::span<const TextKey> set = mine.tag_set(k);
      if (set.empty()) continue;
      if (any_tag) {
        keys.rows_with(Kind::AnyTag, k, TextKey(), find_valued);
        continue;
      }
      for (const TextKey& tag : set) keys.rows_with(Kind::Tag, k, tag, find_valued);
    }
  }
  if (needs_.hierarchical && !mine.path().empty()) {
    keys.rows_with(Kind::PathHead, 0, mine.path()[0], find_valued);
  }
  if (reach_) find_times(keys, self);
  ++shards_seen_;
  std::sort(found_.begin(), found_.end(), by_row);
  // Merge the repeats of each row into its first entry.
  size_t kept = 0;
  for (size_t i = 0; i < found_.size(); ++i) {
    if (kept > 0 && found_[kept - 1].row == found_[i].row) {
      StoredMatch& into = found_[kept - 1];
      into.valued |= found_[i].valued;
      if (!found_[i].valued) into.time = found_[i].time;
      continue;
    }
    found_[kept++] = found_[i];
  }
  found_.resize(kept);
  return found_;
}

}  // namespace quarndb
