#include "core/packed_metadata.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/auto_relationships/detection_values.hpp"
#include "core/metadata_record.hpp"
#include "core/search_engine.hpp"
#include "json_kinds.hpp"

namespace quarndb {
namespace {

using json = JsonValue;

TEST(PackedMetadata, EveryValueComesBackWithItsKindAndBits) {
  for (const json& value : testing::metadata_value_table()) {
    SCOPED_TRACE(value.dump().substr(0, 80));
    const Metadata metadata{{"value", value}, {"", value}, {"ключ", "after"}};
    const std::string packed = pack_metadata(metadata);
    EXPECT_TRUE(
        testing::same_kinds(json(unpack_metadata(PackedObject::of(packed))), json(metadata)));
    EXPECT_EQ(MetadataRecord::make(packed)->bytes(), packed);
  }
}

TEST(PackedMetadata, KeysComeInByteOrderAndAreFound) {
  const Metadata metadata{{"b", 1}, {"a", 2}, {"\xc3\xa9", 3}, {"B", 4}, {"", 5}, {"ab", 6}};
  const std::string packed = pack_metadata(metadata);
  const PackedObject view = PackedObject::of(packed);
  std::vector<std::string> keys;
  for (const PackedEntry entry : view) keys.emplace_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab", "b", "\xc3\xa9"}));
  for (const auto& [key, value] : metadata) {
    PackedValue found(nullptr);
    ASSERT_TRUE(view.find(key, found)) << key;
    EXPECT_EQ(found.as_unsigned(), value.get<uint64_t>());
  }
  PackedValue absent(nullptr);
  EXPECT_FALSE(view.find("aa", absent));
  EXPECT_FALSE(view.find("\xff", absent));
  EXPECT_TRUE(PackedObject::of(pack_metadata({})).empty());
  EXPECT_EQ(MetadataRecord::make(pack_metadata({})), nullptr);
}

// The filter's strict equality: numbers of different kinds never match, -0.0 matches 0.0 as
// doubles do, containers compare element by element in order. A whole record is packed first.
TEST(PackedMetadata, FilterReadInPlaceIsStrict) {
  const Metadata stored{{"u", uint64_t{1}},
                        {"n", int64_t{-1}},
                        {"f", 1.0},
                        {"z", -0.0},
                        {"big", std::numeric_limits<uint64_t>::max()},
                        {"s", "text"},
                        {"b", true},
                        {"null", nullptr},
                        {"list", json::array({uint64_t{1}, "a", json::array()})},
                        {"obj", json::object({{"k", uint64_t{2}}, {"l", json::object()}})}};
  struct Case {
    json filter;
    bool matches;
  };
  const Case cases[] = {
      {{{"u", 1}}, true},
      {{{"u", uint64_t{1}}}, true},
      {{{"u", 1.0}}, false},
      {{{"u", true}}, false},
      {{{"n", -1}}, true},
      {{{"n", -1.0}}, false},
      {{{"f", 1.0}}, true},
      {{{"f", 1}}, false},
      {{{"z", 0.0}}, true},
      {{{"z", -0.0}}, true},
      {{{"z", 0}}, false},
      {{{"big", -1}}, false},
      {{{"big", std::numeric_limits<uint64_t>::max()}}, true},
      {{{"s", "text"}}, true},
      {{{"s", "tex"}}, false},
      {{{"b", true}}, true},
      {{{"b", 1}}, false},
      {{{"null", nullptr}}, true},
      {{{"null", false}}, false},
      {{{"missing", nullptr}}, false},
      {{{"list", json::array({1, "a", json::array()})}}, true},
      {{{"list", json::array({1.0, "a", json::array()})}}, false},
      {{{"list", json::array({1, "a"})}}, false},
      {{{"obj", json::object({{"k", 2}, {"l", json::object()}})}}, true},
      {{{"obj", json::object({{"k", 2}})}}, false},
      {{{"obj", json::object({{"k", 2.0}, {"l", json::object()}})}}, false},
      {{{"u", 1}, {"s", "text"}, {"b", true}}, true},
      {{{"u", 1}, {"s", "other"}}, false},
  };
  const std::string packed = pack_metadata(stored);
  QuarnVector vector;
  vector.metadata = stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.dump());
    const std::optional<Metadata> f = c.filter.get<Metadata>();
    EXPECT_EQ(matches_metadata_filter(PackedObject::of(packed), f), c.matches);
    EXPECT_EQ(matches_metadata_filter(vector, f), c.matches);
  }
  EXPECT_TRUE(matches_metadata_filter(PackedObject::of(packed), std::nullopt));
}

// Detection's texts read from a record view the record's own bytes, which live as long as it.
TEST(PackedMetadata, DetectionReadsTextsInsideTheRecord) {
  const Metadata metadata{{"category", "a category longer than a key holds"},
                          {"parent_category", "p"},
                          {"category_path", "x//a path piece longer than sixteen bytes"},
                          {"timestamp", "2024-03-01T12:00:00Z"},
                          {"n", -5}};
  const auto record = MetadataRecord::make(pack_metadata(metadata));
  const std::string_view bytes = record->bytes();
  const std::vector<std::string_view> path = category_path_views(record->view());
  EXPECT_EQ(path, (std::vector<std::string_view>{"a category longer than a key holds", "p", "x", "",
                                                 "a path piece longer than sixteen bytes"}));
  for (std::string_view piece : path) {
    EXPECT_TRUE(piece.empty() || (piece.data() >= bytes.data() &&
                                  piece.data() + piece.size() <= bytes.data() + bytes.size()));
  }
  const std::vector<std::string> fields{"missing", "n", "timestamp"};
  // "n" comes before "timestamp", and a whole number counts as seconds since 1970.
  EXPECT_EQ(metadata_point_in_time(record->view(), fields), Timestamp(std::chrono::seconds(-5)));
}

}  // namespace
}  // namespace quarndb
