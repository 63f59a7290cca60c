#include "core/export_document.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

#include "core/import_document.hpp"

namespace quarndb {
namespace {

using json = JsonValue;
using std::chrono::nanoseconds;

const Timestamp kTime{nanoseconds{1'738'314'307'250'000'000}};  // 2025-01-31T09:05:07.250Z

Metadata values(const std::shared_ptr<const MetadataRecord>& record) {
  return unpack_metadata(metadata_view(record.get()));
}

// VectorRow is one vector as a test gives it; snapshot_of lays the rows out as an export reads the
// store, in the order given (the store's reading sorts them by identifier).
struct VectorRow {
  std::string id;
  std::vector<float> embedding;
  Metadata metadata;
  Timestamp created_at;
  Timestamp updated_at;
};

ExportSnapshot snapshot_of(const std::vector<VectorRow>& vectors,
                           std::vector<RelationshipCopy> relationships,
                           ExportStatistics statistics, Timestamp exported_at) {
  ExportSnapshot snapshot;
  for (const VectorRow& v : vectors) {
    snapshot.vectors.push_back({v.id, MetadataRecord::make(pack_metadata(v.metadata)),
                                v.created_at, v.updated_at, snapshot.embeddings.size(),
                                v.embedding.size()});
    snapshot.embeddings.insert(snapshot.embeddings.end(), v.embedding.begin(), v.embedding.end());
  }
  snapshot.relationships = std::move(relationships);
  snapshot.statistics = statistics;
  snapshot.exported_at = exported_at;
  return snapshot;
}

// relationship is a stored relationship whose UUID ends in `number`, made at `time`.
RelationshipCopy relationship(uint8_t number, std::string source, std::string target,
                              RelationshipType type, float strength, const Metadata& metadata,
                              Timestamp time) {
  StoredRelationship stored;
  stored.id.bytes[15] = number;
  stored.created_at = time;
  stored.strength = strength;
  stored.relationship_type = type;
  stored.metadata = MetadataRecord::make(pack_metadata(metadata));
  return RelationshipCopy{std::move(source), std::move(target), std::move(stored)};
}

TEST(BuildExportDocument, EmptyDatabase) {
  EXPECT_EQ(build_export_document(snapshot_of({}, {}, {}, kTime)).dump(),
            R"({"exported_at":"2025-01-31T09:05:07.250+00:00","relationships":[],)"
            R"("statistics":{"dimension":null,"relationship_count":0,"vector_count":0},)"
            R"("vectors":{},"version":"1.0.0-nolt"})");
  json with_dimension = build_export_document(snapshot_of({}, {}, {384, 0, 0}, kTime));
  EXPECT_TRUE(with_dimension["statistics"]["dimension"].is_number_unsigned());
  EXPECT_EQ(with_dimension["statistics"]["dimension"], 384u);
}

TEST(BuildExportDocument, WritesRecordsExactly) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  const std::vector<VectorRow> vectors = {
      {"a", {0.5f}, {}, Timestamp{}, Timestamp{}},
      {"b",
       {0.8f, kNaN, -kInf, 3.0f},
       {{"z", 1}, {"a", json::array({true})}},
       kTime,
       kTime + nanoseconds{1'000}},
  };
  std::vector<RelationshipCopy> relationships;
  relationships.push_back(relationship(2, "b", "a", RelationshipType::Hierarchical, 0.5f, {}, kTime));
  relationships.push_back(
      relationship(1, "a", "b", RelationshipType::Causal, 0.8f, {{"k", "v"}}, Timestamp{}));
  json doc = build_export_document(
      snapshot_of(vectors, std::move(relationships), {4, 2, 2}, Timestamp{}));
  EXPECT_EQ(doc.dump(),
            R"({"exported_at":"1970-01-01T00:00:00+00:00","relationships":[)"
            R"({"created_at":"2025-01-31T09:05:07.250Z","id":"00000000-0000-0000-0000-000000000002","metadata":{},)"
            R"("relationship_type":"Hierarchical","source_id":"b","strength":0.5,"target_id":"a",)"
            R"("updated_at":"2025-01-31T09:05:07.250Z"},)"
            R"({"created_at":"1970-01-01T00:00:00Z","id":"00000000-0000-0000-0000-000000000001","metadata":{"k":"v"},)"
            R"("relationship_type":"Causal","source_id":"a","strength":0.800000011920929,)"
            R"("target_id":"b","updated_at":"1970-01-01T00:00:00Z"}],)"
            R"("statistics":{"dimension":4,"relationship_count":2,"vector_count":2},)"
            R"("vectors":{"a":{"created_at":"1970-01-01T00:00:00Z","embedding":[0.5],"id":"a",)"
            R"("metadata":{},"updated_at":"1970-01-01T00:00:00Z"},)"
            R"("b":{"created_at":"2025-01-31T09:05:07.250Z",)"
            R"("embedding":[0.800000011920929,null,null,3.0],"id":"b",)"
            R"("metadata":{"a":[true],"z":1},"updated_at":"2025-01-31T09:05:07.250001Z"}},)"
            R"("version":"1.0.0-nolt"})");
  // The value, not only its text, is the float widened exactly.
  const json& strength = doc["relationships"][1]["strength"];
  ASSERT_TRUE(strength.is_number_float());
  EXPECT_EQ(strength.get<double>(), static_cast<double>(0.8f));
  EXPECT_TRUE(doc["vectors"]["b"]["embedding"][1].is_null());
}

TEST(BuildExportDocument, ReadsBackBitForBit) {
  const std::vector<float> embedding = {0.1f,    -0.0f,    std::numeric_limits<float>::denorm_min(),
                                        FLT_MAX, -FLT_MIN, 1.0f / 3.0f};
  const std::vector<VectorRow> vectors = {
      {"v1", embedding, {{"n", -3}, {"f", 2.5}, {"s", "x"}}, kTime, kTime},
      {"v2", {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {}, kTime, kTime}};
  std::vector<RelationshipCopy> relationships;
  for (RelationshipType type : kAllRelationshipTypes) {
    relationships.push_back(
        RelationshipCopy{"v" + std::to_string(static_cast<int>(type)), "w",
                         StoredRelationship::create(
                             type, 0.1f * static_cast<float>(type),
                             MetadataRecord::make(pack_metadata({{"t", static_cast<int>(type)}})))});
  }

  // Through the document's text, as a caller storing it would.
  json text =
      json::parse(build_export_document(snapshot_of(vectors, relationships, {6, 2, 5}, kTime)).dump());
  auto parsed = read_import_document(std::move(text));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();

  ASSERT_EQ(parsed->vectors.size(), 2u);
  for (size_t i = 0; i < vectors.size(); ++i) {
    EXPECT_EQ(parsed->vectors[i].id, vectors[i].id);
    ASSERT_EQ(parsed->vectors[i].embedding.size(), vectors[i].embedding.size());
    for (size_t k = 0; k < vectors[i].embedding.size(); ++k) {
      EXPECT_EQ(std::bit_cast<uint32_t>(parsed->vectors[i].embedding[k]),
                std::bit_cast<uint32_t>(vectors[i].embedding[k]));
    }
    EXPECT_EQ(json(values(parsed->vectors[i].metadata)), json(vectors[i].metadata));
  }
  ASSERT_EQ(parsed->relationships.size(), relationships.size());
  for (size_t i = 0; i < relationships.size(); ++i) {
    const ImportedRelationship& got = parsed->relationships[i];
    EXPECT_EQ(got.source_id, relationships[i].source_id);
    EXPECT_EQ(got.target_id, relationships[i].target_id);
    EXPECT_EQ(got.relationship_type, relationships[i].stored.relationship_type);
    EXPECT_EQ(std::bit_cast<uint32_t>(got.strength),
              std::bit_cast<uint32_t>(relationships[i].stored.strength));
    EXPECT_EQ(got.metadata->bytes(), relationships[i].stored.metadata->bytes());
  }
}

}  // namespace
}  // namespace quarndb
