#include "core/auto_relationships/match_index.hpp"

#include <absl/hash/hash.h>

#include <limits>

namespace quarndb {
namespace {

uint64_t whole_path_hash(std::span<const TextKey> path) {
  uint64_t h = path.size();
  for (const TextKey& piece : path) h = absl::HashOf(h, piece.hash());
  return h;
}

// fetch_ahead asks the cache for the values of the entries a few places after `at`, which lie
// apart: the values object of one further on, the keys of one nearer.
void fetch_ahead(std::span<const PreparedVector> entries, size_t at) {
  constexpr size_t kFar = 16;
  constexpr size_t kNear = 8;
  if (at + kFar < entries.size()) __builtin_prefetch(entries[at + kFar].values);
  if (at + kNear < entries.size()) entries[at + kNear].values->fetch();
}

}  // namespace

void MatchIndex::build(std::span<const PreparedVector> entries, AnalyzerNeeds needs,
                       const PreparedVector* only_for) {
  const auto n = static_cast<Position>(entries.size());
  narrow_ = only_for != nullptr;
  entries_ = entries;
  const DetectionValues* mine = narrow_ ? only_for->values : nullptr;
  if (needs.metadata && n > 0) {
    // Every entry's values hold one key per configured field, so the first tells the counts.
    const DetectionValues& first = *entries[0].values;
    categories_.resize(first.categories().size());
    tags_.resize(first.tag_set_count());
    tagged_.resize(first.tag_set_count());
    if (!narrow_) tag_set_sizes_.assign(first.tag_set_count(), std::vector<uint32_t>(n));
    if (!narrow_) identified_.reserve(n);
    // In a narrow index, a key is kept only when the one analysed vector holds it too.
    const auto my_parent = [&](std::string_view id) {
      for (const TextKey& parent : mine->parents()) {
        if (parent.matches(id)) return true;
      }
      return false;
    };
    for (Position at = 0; at < n; ++at) {
      if (!entries[at].keyed) continue;
      fetch_ahead(entries, at);
      const DetectionValues& values = *entries[at].values;
      const std::span<const TextKey> categories = values.categories();
      for (size_t k = 0; k < categories.size(); ++k) {
        if (!categories[k].present()) continue;
        if (narrow_ && !same(categories[k], mine->categories()[k])) continue;
        categories_[k][categories[k]].push_back(at);
      }
      for (size_t k = 0; k < values.tag_set_count(); ++k) {
        const std::span<const TextKey> set = values.tag_set(k);
        if (set.empty()) continue;
        if (!narrow_) tag_set_sizes_[k][at] = static_cast<uint32_t>(set.size());
        tagged_[k].push_back(at);
        for (const TextKey& tag : set) {
          if (!narrow_ || mine->has_tag(k, tag)) tags_[k][tag].push_back(at);
        }
      }
      if (!narrow_ || my_parent(entries[at].id())) identified_[entries[at].id()].push_back(at);
    }
  }
  if (needs.hierarchical) {
    const std::span<const TextKey> my_path = narrow_ ? mine->path() : std::span<const TextKey>();
    for (Position at = 0; at < n; ++at) {
      if (!entries[at].keyed) continue;
      if (!needs.metadata) fetch_ahead(entries, at);
      const std::span<const TextKey> path = entries[at].values->path();
      if (path.empty()) continue;
      if (narrow_ && (my_path.empty() || !same(path[0], my_path[0]))) continue;
      path_heads_[path[0]].push_back(at);
      whole_paths_[whole_path_hash(path)].push_back(at);
    }
  }
  if (needs.temporal && !narrow_) {
    times_.reserve(n);
    for (Position at = 0; at < n; ++at) {
      if (entries[at].keyed) times_.emplace_back(entries[at].point_in_time, at);
    }
    std::sort(times_.begin(), times_.end());
  }
}

std::span<const Position> MatchIndex::find(const Postings& postings, const TextKey& key) {
  auto it = postings.find(key);
  if (it == postings.end()) return {};
  return it->second;
}

std::span<const Position> MatchIndex::categories(size_t field, const TextKey& key) const {
  return field < categories_.size() ? find(categories_[field], key) : std::span<const Position>();
}

std::span<const Position> MatchIndex::tags(size_t field, const TextKey& key) const {
  return field < tags_.size() ? find(tags_[field], key) : std::span<const Position>();
}

std::span<const Position> MatchIndex::tagged(size_t field) const {
  return field < tagged_.size() ? std::span<const Position>(tagged_[field])
                                : std::span<const Position>();
}

std::span<const Position> MatchIndex::identified(std::string_view id) const {
  auto it = identified_.find(id);
  if (it == identified_.end()) return {};
  return it->second;
}

std::span<const Position> MatchIndex::path_heads(const TextKey& key) const {
  return find(path_heads_, key);
}

std::span<const Position> MatchIndex::maybe_same_paths(std::span<const TextKey> path) const {
  auto it = whole_paths_.find(whole_path_hash(path));
  if (it == whole_paths_.end()) return {};
  return it->second;
}

std::optional<TimeReach> TimeReach::of(Timestamp at, int64_t window_secs) {
  // No distance is negative, so a negative window relates nothing.
  if (window_secs < 0) return std::nullopt;
  // Whole seconds are truncated toward zero, so every instant less than window + 1 seconds away
  // is within the window: the range holds every match and the analyzer's rule decides. A window
  // of 2^33 seconds or more spans every instant the nanosecond clock holds.
  constexpr int64_t kNano = 1'000'000'000;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t t = at.time_since_epoch().count();
  int64_t from = kMin;
  int64_t to = kMax;
  if (window_secs < kMax / kNano - 1) {
    const int64_t reach = (window_secs + 1) * kNano;
    from = t >= kMin + reach ? t - reach : kMin;
    to = t <= kMax - reach ? t + reach : kMax;
  }
  return TimeReach{Timestamp(Timestamp::duration(from)), Timestamp(Timestamp::duration(to))};
}

void PositionSet::reset(size_t size) {
  // Every other word is already zero: visit clears the ones it set.
  for (size_t i = 0; i < count_; ++i) bits_[list_[i] >> 6] = 0;
  count_ = 0;
  bits_.resize((size + 63) / 64);
  if (list_.size() < size) list_.resize(size);
}

}  // namespace quarndb
