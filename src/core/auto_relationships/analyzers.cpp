#include "core/auto_relationships/analyzers.hpp"

#include <absl/hash/hash.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/similarity_kernel.hpp"

namespace quarndb {
namespace {

// clamp01 bounds a value to [0, 1]; NaN passes unchanged, as callers rely on the engine's
// confidence filter to drop it.
float clamp01(float value) {
  if (value < 0.0f) return 0.0f;
  if (value > 1.0f) return 1.0f;
  return value;
}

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

// shared_count counts the texts found in both sets (each ordered by `before`).
size_t shared_count(std::span<const TextKey> a, std::span<const TextKey> b) {
  size_t shared = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    // Equal hashes nearly always mean equal texts: those are compared once, not ordered twice.
    if (same(*i, *j)) {
      ++shared;
      ++i;
      ++j;
    } else if (before(*i, *j)) {
      ++i;
    } else {
      ++j;
    }
  }
  return shared;
}

std::vector<std::string_view> path_views(const Metadata& metadata) {
  std::vector<std::string_view> path;
  static const std::string kCategory = "category";
  static const std::string kParentCategory = "parent_category";
  static const std::string kCategoryPath = "category_path";
  if (const std::string* category = string_value(metadata, kCategory)) path.emplace_back(*category);
  if (const std::string* parent = string_value(metadata, kParentCategory)) {
    path.emplace_back(*parent);
  }
  if (const std::string* joined = string_value(metadata, kCategoryPath)) {
    std::string_view rest(*joined);
    for (;;) {
      const size_t slash = rest.find('/');
      path.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return path;
}

// whole_seconds_between is (later - earlier) in whole seconds, truncated toward zero. It splits
// both instants into seconds and nanoseconds first, since the nanosecond difference of two
// Timestamps can exceed 64 bits.
int64_t whole_seconds_between(Timestamp later, Timestamp earlier) {
  constexpr int64_t kNano = 1'000'000'000;
  const int64_t a = later.time_since_epoch().count();
  const int64_t b = earlier.time_since_epoch().count();
  const int64_t nanos = a % kNano - b % kNano;  // in (-2e9, 2e9)
  int64_t seconds = (a / kNano - b / kNano) + nanos / kNano;
  const int64_t remainder = nanos % kNano;
  if (seconds > 0 && remainder < 0) --seconds;
  if (seconds < 0 && remainder > 0) ++seconds;
  return seconds;
}

// Proposal is a candidate before it is materialised: identifiers are copied only for the
// proposals that survive an analyzer's cut.
struct Proposal {
  const PreparedVector* other;
  RelationshipType type;
  bool from_other;  // the other vector is the source
  float strength;
  float confidence;
  float score;
  size_t order = 0;  // position on entering the ranking
};

// keep_if_confident appends a proposal that passes the confidence filter. Filtering as proposals
// are made keeps exactly those a filter over the finished list would keep, in the same order,
// without storing the many that fail it. A NaN on either side fails the comparison.
void keep_if_confident(std::vector<Proposal>& found, const Proposal& proposal,
                       float min_confidence) {
  if (proposal.confidence >= min_confidence) found.push_back(proposal);
}

// rank_and_cut orders proposals by `key`, highest first, keeping the entering order among equal
// keys, and keeps the first `limit`. Selecting the best `limit` by (key, entering order) gives
// exactly the stable-sort result without sorting everything; with a NaN key, which compares equal
// to everything, only the full stable sort defines the order.
template <class Key>
void rank_and_cut(std::vector<Proposal>& found, uint64_t limit, Key key) {
  for (size_t i = 0; i < found.size(); ++i) found[i].order = i;
  const bool has_nan = std::any_of(found.begin(), found.end(),
                                   [&](const Proposal& p) { return std::isnan(key(p)); });
  if (limit < found.size() && !has_nan) {
    std::partial_sort(found.begin(), found.begin() + static_cast<ptrdiff_t>(limit), found.end(),
                      [&](const Proposal& a, const Proposal& b) {
                        const float ka = key(a);
                        const float kb = key(b);
                        return ka > kb || (ka == kb && a.order < b.order);
                      });
  } else {
    std::stable_sort(found.begin(), found.end(),
                     [&](const Proposal& a, const Proposal& b) { return key(a) > key(b); });
  }
  if (found.size() > limit) found.resize(static_cast<size_t>(limit));
}

float by_strength(const Proposal& p) { return p.strength; }
float by_score(const Proposal& p) { return p.score; }

RelationshipAnalyzer::Candidates materialise(const std::vector<Proposal>& found,
                                             const PreparedVector& vector, AlgorithmType kind) {
  RelationshipAnalyzer::Candidates out;
  out.reserve(found.size());
  for (const Proposal& p : found) {
    RelationshipCandidate c;
    c.source_id = std::string(p.from_other ? p.other->id() : vector.id());
    c.target_id = std::string(p.from_other ? vector.id() : p.other->id());
    c.relationship_type = p.type;
    c.strength = p.strength;
    c.confidence = p.confidence;
    c.algorithm = kind;
    c.score = p.score;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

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
  return needs.similarity == other.needs.similarity && needs.metadata == other.needs.metadata &&
         needs.temporal == other.needs.temporal && needs.hierarchical == other.needs.hierarchical &&
         category_fields == other.category_fields && parent_fields == other.parent_fields &&
         tag_fields == other.tag_fields && timestamp_fields == other.timestamp_fields;
}

std::shared_ptr<const DerivationSettings> DerivationSettings::intern(DerivationSettings settings) {
  static std::mutex mutex;
  static std::vector<std::weak_ptr<const DerivationSettings>> live;
  std::lock_guard lock(mutex);
  std::erase_if(live, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : live) {
    if (auto known = weak.lock(); known != nullptr && *known == settings) return known;
  }
  auto made = std::make_shared<const DerivationSettings>(std::move(settings));
  live.push_back(made);
  return made;
}

DetectionValues derive_detection_values(const Metadata& metadata,
                                        const DerivationSettings& settings) {
  DetectionValues values;
  if (settings.needs.metadata) {
    for (const std::string& key : settings.category_fields) {
      values.add_category(key_of(metadata, key));
    }
    for (const std::string& key : settings.parent_fields) values.add_parent(key_of(metadata, key));
    for (const std::string& key : settings.tag_fields) values.add_tag_set(tag_set(metadata, key));
  }
  if (settings.needs.temporal) {
    values.point_in_time = metadata_point_in_time(metadata, settings.timestamp_fields);
  }
  if (settings.needs.hierarchical) {
    for (std::string_view piece : path_views(metadata)) values.add_path_piece(TextKey::make(piece));
  }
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
      entry.norm = std::sqrt(
          dot_product(vector.embedding.data(), vector.embedding.data(), vector.embedding.size()));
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
}

const DetectionValues* PreparedVectors::values_of(
    const std::shared_ptr<const MetadataRecord>& record) {
  const DetectionValues* current = record->detection.load(std::memory_order_acquire);
  if (current != nullptr && current->settings == settings_) return current;
  std::lock_guard lock(record->derived_mutex);
  for (const auto& derived : record->derived) {
    if (derived->settings == settings_) {
      record->detection.store(derived.get(), std::memory_order_release);
      return derived.get();
    }
  }
  auto fresh =
      std::make_shared<DetectionValues>(derive_detection_values(record->values, *settings_));
  fresh->settings = settings_;
  record->derived.push_back(fresh);
  record->detection.store(fresh.get(), std::memory_order_release);
  return fresh.get();
}

void PreparedVectors::reserve(size_t count, size_t floats) {
  entries_.reserve(count);
  id_at_.reserve(count);
  embedding_at_.reserve(count);
  records_.reserve(count);
  embeddings_.reserve(floats);
}

void PreparedVectors::add(std::string_view id, Timestamp created_at,
                          const std::shared_ptr<const MetadataRecord>& metadata,
                          std::span<const float> embedding, float norm, std::optional<float> dot) {
  PreparedVector& entry = entries_.emplace_back();
  id_at_.emplace_back(static_cast<uint32_t>(ids_.size()), static_cast<uint32_t>(id.size()));
  ids_.append(id);
  embedding_at_.emplace_back(embeddings_.size(), embedding.size());
  embeddings_.insert(embeddings_.end(), embedding.begin(), embedding.end());
  entry.norm = norm;
  if (dot) {
    entry.dot = *dot;
    dots_precomputed_ = true;
  }
  // The creation time waits here until finish() knows whether the metadata holds a point in time.
  entry.point_in_time = created_at;
  records_.push_back(metadata);
}

void PreparedVectors::finish() {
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
    if (records_[i] != nullptr) {
      entry.values = values_of(records_[i]);
    } else {
      if (empty_values_ == nullptr) {
        auto empty = std::make_shared<DetectionValues>(
            derive_detection_values(quarndb::empty_metadata(), *settings_));
        empty->settings = settings_;
        owned_values_.push_back(std::move(empty));
        empty_values_ = owned_values_.back().get();
      }
      entry.values = empty_values_;
    }
    entry.point_in_time = entry.values->point_in_time.value_or(entry.point_in_time);
    entry.identifier = std::string_view(ids_).substr(id_at_[i].first, id_at_[i].second);
    const auto [at, size] = embedding_at_[i];
    if (size > 0) entry.embedding = std::span<const float>(embeddings_.data() + at, size);
  }
}

std::vector<std::string> hierarchy_path(const QuarnVector& vector) {
  std::vector<std::string> path;
  for (std::string_view piece : path_views(vector.metadata)) path.emplace_back(piece);
  return path;
}

Result<RelationshipAnalyzer::Candidates> SimilarityAnalyzer::analyze_prepared(
    const PreparedVector& vector, const OtherVectors& others,
    const AutoRelationshipConfig& config) const {
  const float threshold = config.similarity_threshold;
  const std::span<const float> mine = vector.embedding;
  // The vector itself, when present among the others, counts towards the examined number.
  const uint64_t examine = std::min<uint64_t>(others.size(), config.max_analysis_candidates);
  uint64_t examined = 0;
  std::optional<CoreError> failure;
  std::vector<Proposal> found;
  const bool precomputed = others.dots_precomputed();
  const bool may_hold_self = others.may_hold_analysed();
  others.visit([&](const PreparedVector& other) {
    if (examined == examine) return false;
    ++examined;
    if (may_hold_self && other.id() == vector.id()) return true;
    const std::span<const float> theirs = other.embedding;
    // Precomputed dot products come from the store, where every embedding has one length.
    if (!precomputed && theirs.size() != mine.size()) {
      failure = CoreError::invalid_parameter(
          "embedding_dimension",
          fmt::format("Mismatched dimensions: {} vs {}", mine.size(), theirs.size()));
      return false;
    }
    float s = 0.0f;
    if (vector.norm != 0.0f && other.norm != 0.0f) {
      const float dot =
          precomputed ? other.dot : dot_product(mine.data(), theirs.data(), mine.size());
      s = dot / (vector.norm * other.norm);
    }
    if (!(s >= threshold)) return true;
    const float confidence = clamp01((s - threshold) / (1.0f - threshold));
    found.push_back({&other, RelationshipType::Semantic, false, clamp01(s), confidence,
                     (confidence * 0.4f + s * 0.6f) * 0.9f});
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  rank_and_cut(found, config.max_relationships_per_vector, by_strength);
  return materialise(found, vector, AlgorithmType::Similarity);
}

Result<RelationshipAnalyzer::Candidates> MetadataAnalyzer::analyze_prepared(
    const PreparedVector& vector, const OtherVectors& others,
    const AutoRelationshipConfig& config) const {
  const MetadataAnalyzerConfig& settings = config.metadata_config;
  const float category_strength = settings.category_match_strength;
  const float min_confidence = config.min_confidence;
  std::vector<Proposal> found;
  const DetectionValues& mine = *vector.values;
  const bool may_hold_self = others.may_hold_analysed();
  others.visit_values([&](const PreparedVector& other) {
    if (may_hold_self && other.id() == vector.id()) return true;
    const DetectionValues& theirs = *other.values;
    const std::span<const TextKey> my_categories = mine.categories();
    const std::span<const TextKey> their_categories = theirs.categories();
    for (size_t k = 0; k < my_categories.size(); ++k) {
      if (same(my_categories[k], their_categories[k])) {
        keep_if_confident(found,
                          {&other, RelationshipType::Hierarchical, false,
                           clamp01(category_strength), clamp01(category_strength),
                           (category_strength * 0.4f + category_strength * 0.6f) * 0.8f},
                          min_confidence);
        break;
      }
    }
    for (size_t k = 0; k < mine.tag_set_count(); ++k) {
      const std::span<const TextKey> a = mine.tag_set(k);
      const std::span<const TextKey> b = theirs.tag_set(k);
      if (a.empty() || b.empty()) continue;
      const size_t shared = shared_count(a, b);
      if (shared < settings.min_shared_tags) continue;
      const size_t either = a.size() + b.size() - shared;
      const float overlap = static_cast<float>(shared) / static_cast<float>(either);
      const float weighted = overlap * settings.tag_weight;
      const float m = std::isnan(weighted) ? 1.0f : std::min(weighted, 1.0f);
      keep_if_confident(found,
                        {&other, RelationshipType::Associative, false, clamp01(m),
                         std::min(overlap, 1.0f), (overlap * 0.4f + m * 0.6f) * 0.8f},
                        min_confidence);
      break;
    }
    for (const TextKey& parent : mine.parents()) {
      if (parent.matches(other.id())) {
        // The score is (0.95 × 0.4 + 0.9 × 0.6) × 0.8, held as the float nearest to 0.736.
        keep_if_confident(found,
                          {&other, RelationshipType::Hierarchical, true, 0.9f, 0.95f, 0.736f},
                          min_confidence);
        break;
      }
    }
    return true;
  });
  rank_and_cut(found, config.max_relationships_per_vector, by_score);
  return materialise(found, vector, AlgorithmType::Metadata);
}

Result<RelationshipAnalyzer::Candidates> TemporalAnalyzer::analyze_prepared(
    const PreparedVector& vector, const OtherVectors& others,
    const AutoRelationshipConfig& config) const {
  const int64_t window = config.temporal_config.window_secs;
  const float factor = config.temporal_config.strength_factor;
  std::vector<Proposal> found;
  const bool may_hold_self = others.may_hold_analysed();
  others.visit([&](const PreparedVector& other) {
    if (may_hold_self && other.id() == vector.id()) return true;
    const int64_t d = whole_seconds_between(vector.point_in_time, other.point_in_time);
    const int64_t distance = d < 0 ? -d : d;  // |d| < 2^35: both instants fit the nanosecond clock
    if (distance > window) return true;
    // A window of 0 gives 1 - 0/0, NaN: the engine's confidence filter removes such candidates.
    const float closeness = 1.0f - static_cast<float>(distance) / static_cast<float>(window);
    const float strength = closeness * factor;
    found.push_back({&other, RelationshipType::Temporal, false, clamp01(strength),
                     clamp01(closeness), (closeness * 0.4f + strength * 0.6f) * 0.7f});
    return true;
  });
  rank_and_cut(found, config.max_relationships_per_vector, by_strength);
  return materialise(found, vector, AlgorithmType::Temporal);
}

Result<RelationshipAnalyzer::Candidates> HierarchicalAnalyzer::analyze_prepared(
    const PreparedVector& vector, const OtherVectors& others,
    const AutoRelationshipConfig& config) const {
  const std::span<const TextKey> mine = vector.values->path();
  std::vector<Proposal> found;
  const bool may_hold_self = others.may_hold_analysed();
  if (!mine.empty()) {
    others.visit_values([&](const PreparedVector& other) {
      if (may_hold_self && other.id() == vector.id()) return true;
      const std::span<const TextKey> theirs = other.values->path();
      if (theirs.empty()) return true;
      const size_t shorter = std::min(mine.size(), theirs.size());
      size_t common = 0;
      while (common < shorter && same(mine[common], theirs[common])) ++common;
      if (common == 0) return true;
      const int64_t d = static_cast<int64_t>(mine.size()) - static_cast<int64_t>(theirs.size());
      const float share =
          static_cast<float>(common) / static_cast<float>(std::max(mine.size(), theirs.size()));
      const float penalty = std::min(0.1f * static_cast<float>(d < 0 ? -d : d), 0.5f);
      float rank = share - penalty;
      if (rank < 0.1f) rank = 0.1f;
      // The more general vector (shorter path) is the source; equal depths relate as peers.
      keep_if_confident(
          found,
          {&other, d == 0 ? RelationshipType::Semantic : RelationshipType::Hierarchical, d > 0,
           std::min(rank, 1.0f), std::min(share, 1.0f), (share * 0.4f + rank * 0.6f) * 0.85f},
          config.min_confidence);
      return true;
    });
  }
  rank_and_cut(found, config.max_relationships_per_vector, by_score);
  return materialise(found, vector, AlgorithmType::Hierarchical);
}

}  // namespace quarndb
