// What detection reads of one vector's metadata: the settings that say which keys it reads, and the
// values derived under them (categories, parent references, tag sets, category path, point in time).
//
//   const DerivationSettings settings = DerivationSettings::of(config, {.metadata = true});
//   const DetectionValues values = derive_detection_values(metadata_view(record.get()), settings);
//   for (const TextKey& tag : values.tag_set(0)) use(tag.text());
//
// Values are derived from a stored record's packed metadata, read in place, for one analysis or for
// one change of the key index, and then dropped: keys of long texts view the record's bytes, which
// must outlive them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/packed_metadata.hpp"
#include "core/records.hpp"

namespace quarndb {

// Declared in config.hpp, which this header leaves out: its enumerator Metadata would trip g++'s
// -Wshadow in files that see records.hpp's Metadata first.
struct AutoRelationshipConfig;

// AnalyzerNeeds says which analyzers' values a derivation reads.
struct AnalyzerNeeds {
  bool similarity = false;
  bool metadata = false;
  bool temporal = false;
  bool hierarchical = false;

  AnalyzerNeeds& operator|=(const AnalyzerNeeds& other) {
    similarity |= other.similarity;
    metadata |= other.metadata;
    temporal |= other.temporal;
    hierarchical |= other.hierarchical;
    return *this;
  }
  bool operator==(const AnalyzerNeeds&) const = default;
};

// TextKey is a metadata text as detection compares it: its hash first, then its bytes. A text of
// up to kInline bytes is held in the key itself, so comparing it reads no other memory; a longer
// one is viewed in the metadata it was read from. The empty key stands for a missing value.
class TextKey {
 public:
  static constexpr size_t kInline = 16;

  TextKey() = default;
  // make keys a text.
  static TextKey make(std::string_view text);

  bool present() const { return present_; }
  std::string_view text() const { return {size_ <= kInline ? inline_ : long_, size_}; }

  // same holds when both keys stand for the same text; a missing value is the same as nothing.
  friend bool same(const TextKey& a, const TextKey& b) {
    return a.present_ && b.present_ && a.hash_ == b.hash_ && a.size_ == b.size_ &&
           a.text() == b.text();
  }
  // before orders the keys of a tag set.
  friend bool before(const TextKey& a, const TextKey& b) {
    return a.hash_ != b.hash_ ? a.hash_ < b.hash_ : a.text() < b.text();
  }

 private:
  uint64_t hash_ = 0;
  uint32_t size_ = 0;
  bool present_ = false;
  union {
    char inline_[kInline] = {};
    const char* long_;
  };
};

// DerivationSettings are the settings the values derived from metadata depend on: which
// analyzers' values are needed and the keys they read. Keys kept for one set of settings serve
// every engine whose settings are equal.
struct DerivationSettings {
  AnalyzerNeeds needs;
  std::vector<std::string> category_fields;
  std::vector<std::string> parent_fields;
  std::vector<std::string> tag_fields;
  std::vector<std::string> timestamp_fields;

  // of takes the settings from a configuration (analyzers.cpp).
  static DerivationSettings of(const AutoRelationshipConfig& config, AnalyzerNeeds needs);

  bool operator==(const DerivationSettings& other) const = default;
};

// DetectionValues are what detection derives from one vector's metadata under one set of
// settings; only the groups its needs ask for are filled. All keys lie in one array, in the order
// categories, parents, tag sets, path.
class DetectionValues {
 public:
  // Temporal: metadata_point_in_time of the timestamp fields.
  std::optional<Timestamp> point_in_time;

  // Metadata: one entry per configured key, in the configuration's order. A category or parent
  // entry is the key's string value (missing when absent or not a string); a tag set is the set of
  // distinct strings of the key's array, ordered by `before` (empty when there is no tag list).
  std::span<const TextKey> categories() const { return range(0, categories_); }
  std::span<const TextKey> parents() const { return range(categories_, parents_); }
  size_t tag_set_count() const { return tag_ends_.size(); }
  std::span<const TextKey> tag_set(size_t k) const {
    const uint32_t begin = k == 0 ? parents_ : tag_ends_[k - 1];
    return range(begin, tag_ends_[k]);
  }
  // Hierarchical: category_path_views.
  std::span<const TextKey> path() const {
    return range(tag_ends_.empty() ? parents_ : tag_ends_.back(),
                 static_cast<uint32_t>(keys_.size()));
  }

  // The groups are appended in order: every category, every parent, each tag set, the path.
  void add_category(TextKey key) { keys_.push_back(key), categories_ = parents_ = size(); }
  void add_parent(TextKey key) { keys_.push_back(key), parents_ = size(); }
  void add_tag_set(const std::vector<TextKey>& keys) {
    keys_.insert(keys_.end(), keys.begin(), keys.end());
    tag_ends_.push_back(size());
  }
  void add_path_piece(TextKey key) { keys_.push_back(key); }

 private:
  uint32_t size() const { return static_cast<uint32_t>(keys_.size()); }
  std::span<const TextKey> range(uint32_t begin, uint32_t end) const {
    return std::span<const TextKey>(keys_).subspan(begin, end - begin);
  }

  std::vector<TextKey> keys_;
  uint32_t categories_ = 0;  // end of the categories
  uint32_t parents_ = 0;     // end of the parents
  std::vector<uint32_t> tag_ends_;
};

// derive_detection_values reads the values `settings` ask for from `metadata`: each needed
// analyzer's group in turn. Long texts' keys view the packed bytes, so they must outlive the keys
// (a stored record does, as long as it is held).
DetectionValues derive_detection_values(PackedObject metadata, const DerivationSettings& settings);

// point_in_time_of is the temporal analyzer's time of a vector with these values: its own point in
// time, or its creation time when its metadata holds none.
inline Timestamp point_in_time_of(const DetectionValues& values, Timestamp created_at) {
  return values.point_in_time.value_or(created_at);
}

// metadata_point_in_time is the first of `timestamp_fields` whose metadata value is an RFC 3339
// date-time, a date (and time) in one of six common layouts, or an integer count of seconds since
// 1970; nothing when none is (timestamp.cpp).
std::optional<Timestamp> metadata_point_in_time(PackedObject metadata,
                                                const std::vector<std::string>& timestamp_fields);

// category_path_views is the category path of `metadata`, as views of its texts: the "category"
// string, the "parent_category" string, then the pieces of the "category_path" string split at
// every "/" (empty pieces kept).
std::vector<std::string_view> category_path_views(PackedObject metadata);

}  // namespace quarndb
