#include "core/auto_relationships/stored_keys.hpp"

#include <absl/hash/hash.h>

#include <algorithm>
#include <limits>

#include "core/auto_relationships/analyzers.hpp"

namespace quarndb {
namespace {

// point_in_time is the temporal analyzer's time of a stored row whose values are `values`.
Timestamp point_in_time(const DetectionValues* values, const VectorRow& stored) {
  return values != nullptr ? values->point_in_time.value_or(stored.created_at) : stored.created_at;
}

}  // namespace

StoredKeys::StoredKeys(std::shared_ptr<const DerivationSettings> settings,
                       const VectorShard::Rows& rows)
    : settings_(std::move(settings)) {
  if (settings_->needs.metadata) tag_sizes_.resize(settings_->tag_fields.size());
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
      if (categories[k].present()) {
        fn(key_hash(Kind::Category, k, categories[k]), categories[k].text());
      }
    }
    for (size_t k = 0; k < values.tag_set_count(); ++k) {
      const std::span<const TextKey> set = values.tag_set(k);
      if (set.empty()) continue;
      fn(key_hash(Kind::AnyTag, k, TextKey()), std::string_view());
      for (const TextKey& tag : set) fn(key_hash(Kind::Tag, k, tag), tag.text());
    }
  }
  if (settings_->needs.hierarchical && !values.path().empty()) {
    fn(key_hash(Kind::PathHead, 0, values.path()[0]), values.path()[0].text());
  }
}

void StoredKeys::added(uint32_t row, const VectorRow& stored) {
  const DetectionValues* values = values_of(stored);
  if (values != nullptr) {
    for_each_key(*values, [&](uint64_t hash, std::string_view text) {
      keys_.insert({hash, row});
      KeyText& filed = texts_[hash];
      if (filed.uses++ == 0) {
        filed.text = text;
      } else if (filed.text != text) {
        filed.shared_hash = true;
      }
    });
  }
  for (size_t k = 0; k < tag_sizes_.size(); ++k) {
    if (tag_sizes_[k].size() <= row) tag_sizes_[k].resize(row + 1);
    tag_sizes_[k][row] = values != nullptr ? static_cast<uint32_t>(values->tag_set(k).size()) : 0;
  }
  if (settings_->needs.temporal) {
    times_.insert({point_in_time(values, stored), row});
  }
}

void StoredKeys::removed(uint32_t row, const VectorRow& stored) {
  // A stored version's values never change, so they name the keys it was filed under.
  const DetectionValues* values = values_of(stored);
  if (values != nullptr) {
    for_each_key(*values, [&](uint64_t hash, std::string_view) {
      keys_.erase({hash, row});
      auto filed = texts_.find(hash);
      if (filed != texts_.end() && --filed->second.uses == 0) texts_.erase(filed);
    });
  }
  if (settings_->needs.temporal) {
    times_.erase({point_in_time(values, stored), row});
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
      limit_(config.max_relationships_per_vector),
      needs_(needs),
      categories_counted_(MetadataAnalyzer::category_rule_proposes(config)),
      category_taken_(mine.categories().size()),
      tags_needed_(MetadataAnalyzer::tags_may_rank(config, 0, 0)),
      best_tag_score_(MetadataAnalyzer::best_tag_score(config)),
      reach_(needs.temporal ? TimeReach::of(my_time, config.temporal_config.window_secs)
                            : std::nullopt),
      times_cut_(TemporalAnalyzer::strengths_ordered(config)),
      nearest_first_(times_cut_ && config.temporal_config.strength_factor >= 0.0f),
      best_strength_(TemporalAnalyzer::strength(1.0f, config)) {
  if (needs.metadata) {
    for (const TextKey& parent : mine.parents()) {
      if (parent.present()) parents_.emplace_back(&store.home_shard(parent.text()), parent.text());
    }
  }
}

bool StoredMatchLookup::admit(Best& best, const Ranked& proposal) const {
  // Proposals are offered in any order: the best `limit` seen are kept, and one that all of them
  // rank before can never be among the best `limit` of all.
  if (limit_ == 0) return false;
  if (best.size() == limit_ && RanksBefore()(best.top(), proposal)) return false;
  best.push(proposal);
  if (best.size() > limit_) best.pop();
  return true;
}

void StoredMatchLookup::take_categories(const StoredKeys& keys, const VectorShard::Rows& rows,
                                        std::optional<uint32_t> self) {
  // The metadata analyzer takes the first `limit` category matches of each field in the store's
  // order, so exactly those are found: the shards come in that order and each one's rows ascend.
  const std::span<const TextKey> my_categories = mine_->categories();
  for (size_t k = 0; k < my_categories.size(); ++k) {
    if (!my_categories[k].present() || category_taken_[k] >= limit_) continue;
    keys.rows_with(StoredKeys::Kind::Category, k, my_categories[k], [&](uint32_t r, bool certain) {
      if (r == self) return true;
      if (!certain) {
        const DetectionValues* values = keys.values_of(rows.row(r));
        if (values == nullptr || !same(values->categories()[k], my_categories[k])) return true;
      }
      found_.push_back({.row = r, .valued = true, .taken = true});
      return ++category_taken_[k] < limit_;
    });
  }
}

void StoredMatchLookup::find_tags(const StoredKeys& keys, const VectorShard::Rows& rows,
                                  std::optional<uint32_t> self) {
  tag_hits_.clear();
  const DetectionValues& mine = *mine_;
  const bool any_tag = config_->metadata_config.min_shared_tags == 0;
  for (size_t k = 0; k < mine.tag_set_count(); ++k) {
    const std::span<const TextKey> set = mine.tag_set(k);
    if (set.empty()) continue;
    const auto field = static_cast<uint32_t>(k);
    if (any_tag) {
      keys.rows_with(StoredKeys::Kind::AnyTag, k, TextKey(), [&](uint32_t r, bool certain) {
        if (r != self && (certain || keys.tag_set_size(k, r) > 0)) {
          tag_hits_.push_back({r, field, 0});
        }
        return true;
      });
    }
    for (const TextKey& tag : set) {
      keys.rows_with(StoredKeys::Kind::Tag, k, tag, [&](uint32_t r, bool certain) {
        if (r == self) return true;
        if (!certain) {
          const DetectionValues* values = keys.values_of(rows.row(r));
          if (values == nullptr || !values->has_tag(k, tag)) return true;
        }
        tag_hits_.push_back({r, field, 1});
        return true;
      });
    }
  }
  std::sort(tag_hits_.begin(), tag_hits_.end(), [](const TagHit& a, const TagHit& b) {
    return a.row != b.row ? a.row < b.row : a.field < b.field;
  });
}

void StoredMatchLookup::rank_metadata(const StoredKeys& keys, size_t metadata_rows) {
  // Visit the rows of this shard that some rule proposes for, ascending, making each one's
  // proposals in the analyzer's order of rules (category, tags, parent) and offering them to the
  // best seen. A row proposed for by its tags alone is found only when its tag proposal may be
  // kept.
  const DetectionValues& mine = *mine_;
  const float min_confidence = config_->min_confidence;
  const MetadataAnalyzer::Scored category = MetadataAnalyzer::category_proposal(*config_);
  const MetadataAnalyzer::Scored parent = MetadataAnalyzer::kParentProposal;
  constexpr uint32_t kNoRow = std::numeric_limits<uint32_t>::max();
  size_t i = 0;
  size_t h = 0;
  while (i < metadata_rows || h < tag_hits_.size()) {
    const uint32_t r = std::min(i < metadata_rows ? found_[i].row : kNoRow,
                                h < tag_hits_.size() ? tag_hits_[h].row : kNoRow);
    bool taken = false;
    bool named = false;
    for (; i < metadata_rows && found_[i].row == r; ++i) {
      taken |= found_[i].taken;
      named |= found_[i].parent;
    }
    const size_t hits_begin = h;
    while (h < tag_hits_.size() && tag_hits_[h].row == r) ++h;

    if (taken && category.confidence >= min_confidence) {
      admit(best_metadata_, {category.score, place(r, 0)});
    }
    const std::optional<MetadataAnalyzer::Scored> tags = MetadataAnalyzer::tag_rule(
        mine, [&](size_t k) { return keys.tag_set_size(k, r); },
        [&](size_t k) {
          size_t shared = 0;
          for (size_t at = hits_begin; at < h; ++at) {
            if (tag_hits_[at].field == k) shared += tag_hits_[at].shared;
          }
          return shared;
        },
        *config_);
    const bool tag_kept = tags && tags->confidence >= min_confidence &&
                          admit(best_metadata_, {tags->score, place(r, 1)});
    if (named && parent.confidence >= min_confidence) {
      admit(best_metadata_, {parent.score, place(r, 2)});
    }
    if (!taken && !named && tag_kept) found_.push_back({.row = r, .valued = true});
  }
}

void StoredMatchLookup::find_metadata(const VectorShard& shard, const StoredKeys& keys,
                                      const VectorShard::Rows& rows, std::optional<uint32_t> self) {
  if (categories_counted_) take_categories(keys, rows, self);
  for (const auto& [home, parent] : parents_) {
    if (home != &shard) continue;
    const std::optional<uint32_t> r = rows.find(parent);
    if (r && r != self) found_.push_back({.row = *r, .valued = true, .parent = true});
  }
  std::sort(found_.begin(), found_.end(),
            [](const StoredMatch& a, const StoredMatch& b) { return a.row < b.row; });
  if (categories_counted_) {
    // The rows taken here count once each, however many fields took them, as the analyzer
    // counts its category proposals. Once they outrank every tag proposal, the analyzer walks no
    // tags, so the tags of this shard and the later ones need no lookup.
    std::optional<uint32_t> counted;
    for (const StoredMatch& match : found_) {
      if (!match.taken || match.row == counted) continue;
      counted = match.row;
      ++category_proposals_;
    }
    if (tags_needed_) {
      tags_needed_ = MetadataAnalyzer::tags_may_rank(*config_, category_proposals_, 0);
    }
  }
  if (!tags_needed_) return;
  find_tags(keys, rows, self);
  rank_metadata(keys, found_.size());
  // Every later proposal comes after the ones kept: once they all score what no tag proposal can
  // beat, later tags are never kept.
  if (limit_ == 0 ||
      (best_metadata_.size() == limit_ && !(best_tag_score_ > best_metadata_.top().key))) {
    tags_needed_ = false;
  }
}

void StoredMatchLookup::find_times(const StoredKeys& keys, std::optional<uint32_t> self) {
  const int64_t window = config_->temporal_config.window_secs;
  // consider keeps a row unless `limit` rows seen rank before it, in which case it is never
  // kept, nor proposed; it returns false once no row farther away can be kept either.
  const auto consider = [&](uint32_t r, Timestamp time) {
    if (r == self) return true;
    const std::optional<float> closeness = TemporalAnalyzer::closeness(my_time_, time, window);
    if (!closeness) return !nearest_first_;
    if (times_cut_) {
      const Ranked ranked{TemporalAnalyzer::strength(*closeness, *config_), place(r, 0)};
      if (!admit(strongest_, ranked)) {
        return limit_ != 0 && !(nearest_first_ && ranked.key < strongest_.top().key);
      }
    }
    found_.push_back({.row = r, .valued = false, .time = time});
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
  if (needs_.metadata) find_metadata(shard, keys, rows, self);
  const std::span<const TextKey> path = mine_->path();
  if (needs_.hierarchical && !path.empty()) {
    keys.rows_with(StoredKeys::Kind::PathHead, 0, path[0], [&](uint32_t r, bool) {
      if (r != self) found_.push_back({.row = r, .valued = true});
      return true;
    });
  }
  // Every later row comes after the ones kept: once they all have the strength of the same
  // instant, no later row is kept.
  const bool times_settled = times_cut_ && limit_ > 0 && strongest_.size() == limit_ &&
                             !(best_strength_ > strongest_.top().key);
  if (reach_ && !times_settled) find_times(keys, self);
  ++shards_seen_;
  std::sort(found_.begin(), found_.end(),
            [](const StoredMatch& a, const StoredMatch& b) { return a.row < b.row; });
  // Merge the repeats of each row into its first entry.
  size_t kept = 0;
  for (size_t i = 0; i < found_.size(); ++i) {
    if (kept > 0 && found_[kept - 1].row == found_[i].row) {
      StoredMatch& into = found_[kept - 1];
      if (!found_[i].valued) into.time = found_[i].time;
      into.valued |= found_[i].valued;
      into.taken |= found_[i].taken;
      into.parent |= found_[i].parent;
      continue;
    }
    found_[kept++] = found_[i];
  }
  found_.resize(kept);
  return found_;
}

}  // namespace quarndb
