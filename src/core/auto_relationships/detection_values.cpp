#include "core/auto_relationships/detection_values.hpp"

#include <absl/hash/hash.h>
#include <absl/strings/str_split.h>

#include <algorithm>

#include "core/absl_text.hpp"

namespace quarndb {
namespace {

// string_value is the key's text, null when absent or not a string; it views the metadata.
std::optional<std::string_view> string_value(PackedObject metadata, std::string_view key) {
  PackedValue value(nullptr);
  if (!metadata.find(key, value) || value.kind() != PackedKind::String) return std::nullopt;
  return value.as_string();
}

// for_each_array_string calls fn(std::string_view) for each string of the key's array, in order;
// not at all when the key is missing or holds no array.
template <class Fn>
void for_each_array_string(PackedObject metadata, std::string_view key, Fn&& fn) {
  PackedValue value(nullptr);
  if (!metadata.find(key, value) || value.kind() != PackedKind::Array) return;
  for (const PackedValue element : value.as_array()) {
    if (element.kind() == PackedKind::String) fn(element.as_string());
  }
}

// key_of is the key of the key's string value, missing when absent or not a string.
TextKey key_of(PackedObject metadata, const std::string& key) {
  const std::optional<std::string_view> value = string_value(metadata, key);
  return value ? TextKey::make(*value) : TextKey{};
}

// tag_set is the set of the distinct strings of the key's array, ordered by `before`; empty when
// the key is missing, holds no array, or the array holds no string.
std::vector<TextKey> tag_set(PackedObject metadata, const std::string& key) {
  std::vector<TextKey> tags;
  for_each_array_string(metadata, key,
                        [&](std::string_view text) { tags.push_back(TextKey::make(text)); });
  std::sort(tags.begin(), tags.end(),
            [](const TextKey& a, const TextKey& b) { return before(a, b); });
  tags.erase(std::unique(tags.begin(), tags.end(),
                         [](const TextKey& a, const TextKey& b) { return same(a, b); }),
             tags.end());
  return tags;
}

}  // namespace

std::vector<std::string_view> category_path_views(PackedObject metadata) {
  std::vector<std::string_view> path;
  if (const auto category = string_value(metadata, "category")) path.emplace_back(*category);
  if (const auto parent = string_value(metadata, "parent_category")) path.emplace_back(*parent);
  if (const auto joined = string_value(metadata, "category_path")) {
    // Empty pieces are kept ("a//b" has three), and an empty path is one empty piece.
    for (absl::string_view piece : absl::StrSplit(to_absl(*joined), '/')) {
      path.push_back(from_absl(piece));
    }
  }
  return path;
}

DetectionValues derive_detection_values(PackedObject metadata, const DerivationSettings& settings) {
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
    // The path comes after every other key.
    for (std::string_view piece : category_path_views(metadata)) {
      values.add_path_piece(TextKey::make(piece));
    }
  }
  return values;
}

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

}  // namespace quarndb
