#include "core/auto_relationships/shard_keys.hpp"

#include <absl/hash/hash.h>

#include <algorithm>

namespace quarndb {

KeyRef KeyRef::of(KeyKind kind, size_t field, std::string_view text) {
  const auto narrow = static_cast<uint32_t>(field);
  return {kind, narrow, text, absl::HashOf(static_cast<uint8_t>(kind), narrow, text)};
}

size_t ShardKeys::NameHash::operator()(const KeyName& name) const {
  return absl::HashOf(static_cast<uint8_t>(name.kind), name.field, std::string_view(name.text));
}

std::vector<std::string> path_prefixes(std::span<const TextKey> path) {
  std::vector<std::string> prefixes;
  prefixes.reserve(path.size());
  std::string run;
  for (const TextKey& piece : path) {
    const std::string_view text = piece.text();
    const auto size = static_cast<uint32_t>(text.size());
    run.append(reinterpret_cast<const char*>(&size), sizeof size);
    run.append(text);
    prefixes.push_back(run);
  }
  return prefixes;
}

ShardKeys::ShardKeys(std::shared_ptr<const DerivationSettings> settings)
    : settings_(std::move(settings)) {
  if (settings_->needs.metadata) tag_sizes_.resize(settings_->tag_fields.size());
}

template <class Fn>
void ShardKeys::for_each_key(const DetectionValues& values, Fn&& fn) const {
  if (settings_->needs.metadata) {
    const std::span<const TextKey> categories = values.categories();
    for (size_t k = 0; k < categories.size(); ++k) {
      if (categories[k].present()) fn(KeyRef::of(KeyKind::Category, k, categories[k].text()));
    }
    for (size_t k = 0; k < values.tag_set_count(); ++k) {
      const std::span<const TextKey> set = values.tag_set(k);
      if (set.empty()) continue;
      fn(KeyRef::of(KeyKind::AnyTag, k, {}));
      for (const TextKey& tag : set) fn(KeyRef::of(KeyKind::Tag, k, tag.text()));
    }
  }
  if (settings_->needs.hierarchical) {
    for (const std::string& prefix : path_prefixes(values.path())) {
      fn(KeyRef::of(KeyKind::PathPrefix, 0, prefix));
    }
  }
}

void ShardKeys::set_row_size(std::vector<uint32_t>& sizes, uint32_t row, size_t size) {
  if (sizes.size() <= row) sizes.resize(size_t{row} + 1);
  sizes[row] = static_cast<uint32_t>(size);
}

void ShardKeys::add(uint32_t row, const DetectionValues& values, Timestamp time) {
  for_each_key(values, [&](const KeyRef& key) {
    auto entry = postings_.find(key);
    if (entry == postings_.end()) {
      entry =
          postings_
              .emplace(KeyName{key.kind, key.field, std::string(key.text)}, std::vector<uint32_t>())
              .first;
    }
    std::vector<uint32_t>& rows = entry->second;
    rows.insert(std::lower_bound(rows.begin(), rows.end(), row), row);
  });
  for (size_t k = 0; k < tag_sizes_.size(); ++k) {
    set_row_size(tag_sizes_[k], row, values.tag_set(k).size());
  }
  if (settings_->needs.hierarchical) set_row_size(path_lengths_, row, values.path().size());
  if (settings_->needs.temporal) {
    const TimedRow entry{time, row};
    times_.insert(std::lower_bound(times_.begin(), times_.end(), entry), entry);
  }
}

void ShardKeys::remove(uint32_t row, const DetectionValues& values, Timestamp time) {
  for_each_key(values, [&](const KeyRef& key) {
    auto entry = postings_.find(key);
    if (entry == postings_.end()) return;
    std::vector<uint32_t>& rows = entry->second;
    auto at = std::lower_bound(rows.begin(), rows.end(), row);
    if (at != rows.end() && *at == row) rows.erase(at);
    if (rows.empty()) postings_.erase(entry);
  });
  if (settings_->needs.temporal) {
    const TimedRow entry{time, row};
    const auto at = std::lower_bound(times_.begin(), times_.end(), entry);
    if (at != times_.end() && *at == entry) times_.erase(at);
  }
}

}  // namespace quarndb
