#include "core/auto_relationships/prepared_vectors.hpp"

#include <absl/hash/hash.h>
#include <absl/strings/str_split.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/absl_text.hpp"
#include "core/auto_relationships/analyzers.hpp"
#include "core/auto_relationships/match_index.hpp"
#include "core/cosine.hpp"
#include "core/locks.hpp"

namespace quarndb {
namespace {

const std::string* string_value(const Metadata& metadata, const std::string& key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->second.is_string()) return nullptr;
  return &it->second.get_ref<const std::string&>();
}

// key_of is the key of the key's string value, missing when absent or not a string.
TextKey key_of(const Metadata& metadata, const std::string& key) {
  const std::string* value = string_value(metadata, key);
  return value != nullptr ? TextKey::make(*value) : TextKey{};
}

// tag_set is the set of the distinct strings of the key's array, ordered by `before`; empty when
// the key is missing, holds no array, or the array holds no string.
std::vector<TextKey> tag_set(const Metadata& metadata, const std::string& key) {
  std::vector<TextKey> tags;
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->second.is_array()) return tags;
  for (const JsonValue& element : it->second) {
    if (element.is_string()) tags.push_back(TextKey::make(element.get_ref<const std::string&>()));
  }
  std::sort(tags.begin(), tags.end(),
            [](const TextKey& a, const TextKey& b) { return before(a, b); });
  tags.erase(std::unique(tags.begin(), tags.end(),
                         [](const TextKey& a, const TextKey& b) { return same(a, b); }),
             tags.end());
  return tags;
}

}  // namespace

std::vector<std::string_view> category_path_views(const Metadata& metadata) {
  std::vector<std::string_view> path;
  static const std::string kCategory = "category";
  static const std::string kParentCategory = "parent_category";
  static const std::string kCategoryPath = "category_path";
  if (const std::string* category = string_value(metadata, kCategory)) path.emplace_back(*category);
  if (const std::string* parent = string_value(metadata, kParentCategory)) {
    path.emplace_back(*parent);
  }
  if (const std::string* joined = string_value(metadata, kCategoryPath)) {
    // Empty pieces are kept ("a//b" has three), and an empty path is one empty piece.
    for (absl::string_view piece : absl::StrSplit(to_absl(*joined), '/')) {
      path.push_back(from_absl(piece));
    }
  }
  return path;
}

namespace {

// check_room refuses a set that Position could not number.
void check_room(size_t count) {
  if (count > std::numeric_limits<Position>::max()) {
    throw std::length_error("too many vectors for one detection run");
  }
}

}  // namespace

OtherVectors::OtherVectors(const PreparedVectors& all, size_t excluded)
    : all_(&all),
      excluded_(static_cast<Position>(excluded)),
      before_(all.entries().first(excluded)),
      after_(all.entries().subspan(excluded + 1)),
      may_hold_analysed_(!all.ids_distinct()),
      dots_precomputed_(all.dots_precomputed()) {}

const MatchIndex& OtherVectors::index() const { return all_->index(); }

TextKey TextKey::make(std::string_view text) {
  TextKey key;
  key.hash_ = absl::Hash<std::string_view>{}(text);
  key.size_ = static_cast<uint32_t>(text.size());
  key.present_ = true;
  if (text.size() <= kInline) {
    std::copy(text.begin(), text.end(), key.inline_);
  } else {
    key.long_ = text.data();
  }
  return key;
}

DerivationSettings DerivationSettings::of(const AutoRelationshipConfig& config,
                                          AnalyzerNeeds needs) {
  DerivationSettings settings;
  settings.needs = needs;
  if (needs.metadata) {
    settings.category_fields = config.metadata_config.category_fields;
    settings.parent_fields = config.metadata_config.parent_fields;
    settings.tag_fields = config.metadata_config.tag_fields;
  }
  if (needs.temporal) settings.timestamp_fields = config.temporal_config.timestamp_fields;
  return settings;
}

bool DerivationSettings::operator==(const DerivationSettings& other) const {
  return needs == other.needs && category_fields == other.category_fields &&
         parent_fields == other.parent_fields && tag_fields == other.tag_fields &&
         timestamp_fields == other.timestamp_fields;
}

namespace {

// The settings in use by some prepared set, so that equal settings are one object.
Mutex interned_mutex;
std::vector<std::weak_ptr<const DerivationSettings>> interned ABSL_GUARDED_BY(interned_mutex);

}  // namespace

std::shared_ptr<const DerivationSettings> DerivationSettings::intern(DerivationSettings settings) {
  MutexLock lock(interned_mutex);
  std::erase_if(interned, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : interned) {
    if (auto known = weak.lock(); known != nullptr && *known == settings) return known;
  }
  auto made = std::make_shared<const DerivationSettings>(std::move(settings));
  interned.push_back(made);
  return made;
}

namespace {

// derive_metadata_values adds the metadata analyzer's keys: every category, every parent, each
// tag set.
void derive_metadata_values(const Metadata& metadata, const DerivationSettings& settings,
                            DetectionValues& values) {
  for (const std::string& key : settings.category_fields) {
    values.add_category(key_of(metadata, key));
  }
  for (const std::string& key : settings.parent_fields) values.add_parent(key_of(metadata, key));
  for (const std::string& key : settings.tag_fields) values.add_tag_set(tag_set(metadata, key));
}

// derive_temporal_values sets the temporal analyzer's point in time.
void derive_temporal_values(const Metadata& metadata, const DerivationSettings& settings,
                            DetectionValues& values) {
  values.point_in_time = metadata_point_in_time(metadata, settings.timestamp_fields);
}

// derive_hierarchical_values adds the hierarchical analyzer's path, after every other key.
void derive_hierarchical_values(const Metadata& metadata, DetectionValues& values) {
  for (std::string_view piece : category_path_views(metadata)) {
    values.add_path_piece(TextKey::make(piece));
  }
}

}  // namespace

DetectionValues derive_detection_values(const Metadata& metadata,
                                        const DerivationSettings& settings) {
  DetectionValues values;
  if (settings.needs.metadata) derive_metadata_values(metadata, settings, values);
  if (settings.needs.temporal) derive_temporal_values(metadata, settings, values);
  if (settings.needs.hierarchical) derive_hierarchical_values(metadata, values);
  return values;
}

PreparedVectors::PreparedVectors(const VectorMap& vectors, const AutoRelationshipConfig& config,
                                 AnalyzerNeeds needs) {
  std::vector<const QuarnVector*> list;
  list.reserve(vectors.size());
  for (const auto& [id, vector] : vectors) list.push_back(&vector);
  from_map(list, config, needs, list.size());
}

PreparedVectors::PreparedVectors(const QuarnVector& vector, const VectorMap& others,
                                 const AutoRelationshipConfig& config, AnalyzerNeeds needs) {
  std::vector<const QuarnVector*> list;
  list.reserve(others.size() + 1);
  for (const auto& [id, other] : others) list.push_back(&other);
  list.push_back(&vector);
  from_map(list, config, needs, list.size() - 1);
}

PreparedVectors::PreparedVectors(std::shared_ptr<const DerivationSettings> settings)
    : settings_(std::move(settings)), ids_distinct_(true) {}

PreparedVectors::~PreparedVectors() {
  // Each version lies apart and was last touched long ago: releasing them in turn would wait for
  // memory once per version.
  constexpr size_t kAhead = 16;
  const size_t n = records_.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n && records_[i + kAhead] != nullptr) {
      __builtin_prefetch(records_[i + kAhead].get(), 1);
    }
    records_[i].reset();
  }
}

void PreparedVectors::from_map(const std::vector<const QuarnVector*>& vectors,
                               const AutoRelationshipConfig& config, AnalyzerNeeds needs,
                               size_t analysed) {
  settings_ = std::make_shared<const DerivationSettings>(DerivationSettings::of(config, needs));
  const size_t n = vectors.size();
  check_room(n);
  const bool every_vector_analysed = analysed == n;
  const uint64_t reach = config.max_analysis_candidates == UINT64_MAX
                             ? UINT64_MAX
                             : config.max_analysis_candidates + 1;
  entries_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const QuarnVector& vector = *vectors[i];
    PreparedVector& entry = entries_[i];
    entry.identifier = vector.id;
    if (needs.similarity && (i < reach || every_vector_analysed || i == analysed)) {
      entry.embedding = vector.embedding;
      entry.norm = embedding_norm(vector.embedding);
    }
    if (vector.metadata.empty() && empty_values_ != nullptr) {
      entry.values = empty_values_;
    } else {
      owned_values_.push_back(std::make_shared<const DetectionValues>(
          derive_detection_values(vector.metadata, *settings_)));
      entry.values = owned_values_.back().get();
      if (vector.metadata.empty()) empty_values_ = entry.values;
    }
    entry.point_in_time = entry.values->point_in_time.value_or(vector.created_at);
  }
  build_index(every_vector_analysed ? nullptr : &entries_[analysed]);
}

void PreparedVectors::build_index(const PreparedVector* only_for) {
  auto index = std::make_unique<MatchIndex>();
  index->build(entries_, settings_->needs, only_for);
  index_ = std::move(index);
}

const DetectionValues* stored_values(const MetadataRecord& record,
                                     const std::shared_ptr<const DerivationSettings>& settings) {
  const DetectionValues* current = record.detection.load(std::memory_order_acquire);
  if (current != nullptr && current->settings == settings) return current;
  MutexLock lock(record.derived_mutex);
  for (const auto& derived : record.derived) {
    if (derived->settings == settings) {
      record.detection.store(derived.get(), std::memory_order_release);
      return derived.get();
    }
  }
  auto fresh = std::make_shared<DetectionValues>(derive_detection_values(record.values, *settings));
  fresh->settings = settings;
  record.derived.push_back(fresh);
  record.detection.store(fresh.get(), std::memory_order_release);
  return fresh.get();
}

const DetectionValues* PreparedVectors::values_for(
    const std::shared_ptr<const MetadataRecord>& record) {
  if (record != nullptr) return stored_values(*record, settings_);
  if (empty_values_ == nullptr) {
    auto empty = std::make_shared<DetectionValues>(
        derive_detection_values(quarndb::empty_metadata(), *settings_));
    empty->settings = settings_;
    owned_values_.push_back(std::move(empty));
    empty_values_ = owned_values_.back().get();
  }
  return empty_values_;
}

void PreparedVectors::reserve(size_t count, size_t floats) {
  entries_.reserve(count);
  id_at_.reserve(count);
  embedding_at_.reserve(count);
  records_.reserve(count);
  embeddings_.reserve(floats);
}

void PreparedVectors::add(std::string_view id, Timestamp time,
                          const std::shared_ptr<const MetadataRecord>& metadata,
                          std::span<const float> embedding, float norm, std::optional<float> dot,
                          bool keyed) {
  check_room(entries_.size() + 1);
  PreparedVector& entry = entries_.emplace_back();
  id_at_.emplace_back(ids_.size(), id.size());
  ids_.append(id);
  embedding_at_.emplace_back(embeddings_.size(), embedding.size());
  embeddings_.insert(embeddings_.end(), embedding.begin(), embedding.end());
  entry.norm = norm;
  entry.keyed = keyed;
  if (dot) {
    entry.dot = *dot;
    entry.has_dot = true;
  }
  // The time waits here until finish() knows whether the metadata holds a point in time.
  entry.point_in_time = time;
  records_.push_back(metadata);
}

void PreparedVectors::finish(bool only_last_analysed) {
  // Each entry's values sit behind two pointers (the record, then its values): the records
  // kAhead * 2 entries on and the values kAhead entries on are fetched while one is resolved.
  constexpr size_t kAhead = 8;
  const size_t n = entries_.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * kAhead < n && records_[i + 2 * kAhead] != nullptr) {
      __builtin_prefetch(records_[i + 2 * kAhead].get());
    }
    if (i + kAhead < n && records_[i + kAhead] != nullptr) {
      __builtin_prefetch(records_[i + kAhead]->detection.load(std::memory_order_relaxed));
    }
    PreparedVector& entry = entries_[i];
    entry.values = values_for(records_[i]);
    entry.point_in_time = entry.values->point_in_time.value_or(entry.point_in_time);
    entry.identifier = std::string_view(ids_).substr(id_at_[i].first, id_at_[i].second);
    const auto [at, size] = embedding_at_[i];
    if (size > 0) entry.embedding = std::span<const float>(embeddings_.data() + at, size);
  }
  build_index(only_last_analysed && n > 0 ? &entries_.back() : nullptr);
}

}  // namespace quarndb
