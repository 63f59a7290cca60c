#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <random>

#include "core/auto_relationships/config.hpp"
#include "core/database.hpp"
#include "json_kinds.hpp"
#include "log_capture.hpp"

namespace quarndb {
namespace {

using json = JsonValue;
using logging::Level;
using testing::CapturedRecord;
using testing::LogCapture;

constexpr const char* kDb = "quarndb::core::database";
constexpr const char* kStorage = "quarndb::core::storage";

std::shared_ptr<QuarnDB> make_db(std::optional<uint64_t> dimension = 3,
                                 bool auto_normalize = true) {
  DatabaseConfig config;
  config.dimension = dimension;
  config.auto_dimension = !dimension;
  config.auto_normalize = auto_normalize;
  config.enable_logging = false;  // the test's capture sink is the process's logger
  return QuarnDB::with_config(config);
}

std::vector<uint32_t> bits(const std::vector<float>& values) {
  std::vector<uint32_t> out;
  for (float v : values) out.push_back(std::bit_cast<uint32_t>(v));
  return out;
}

json vector_record(std::vector<float> embedding, json metadata = json::object()) {
  return json{{"id", "ignored"},
              {"embedding", embedding},
              {"metadata", std::move(metadata)},
              {"created_at", "2025-01-31T09:05:07Z"},
              {"updated_at", "2025-01-31T09:05:07Z"}};
}

json relationship_record(const char* source, const char* target, const char* type = "Causal",
                         double strength = 0.5) {
  return json{{"id", "r"},
              {"source_id", source},
              {"target_id", target},
              {"relationship_type", type},
              {"strength", strength},
              {"metadata", json::object()},
              {"created_at", "2025-01-31T09:05:07Z"},
              {"updated_at", "2025-01-31T09:05:07Z"}};
}

json with_bad_time(json record) {
  record["updated_at"] = "soon";
  return record;
}

class DatabaseExportTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::installed().take(); }
  std::vector<CapturedRecord> log() { return LogCapture::installed().take(); }
  // fill adds five vectors and two relationships.
  static void fill(QuarnDB& db) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(db.add_vector("v" + std::to_string(i), std::vector<float>{1, float(i), 0},
                                std::nullopt, false));
    }
    ASSERT_TRUE(db.add_relationship("v0", "v1", RelationshipType::Semantic, 0.8f, std::nullopt));
    ASSERT_TRUE(db.add_relationship("v1", "v2", RelationshipType::Causal, 0.5f, std::nullopt));
  }
};

TEST_F(DatabaseExportTest, ExportThenImportIntoANewDatabaseReproducesTheContent) {
  // Normalisation off, so that every stored bit must come back as it was.
  auto source = make_db(3, /*auto_normalize=*/false);
  const std::vector<std::pair<std::string, std::vector<float>>> vectors = {
      {"a", {0.1f, -0.0f, 1.0f / 3.0f}},
      {"b", {FLT_MAX, std::numeric_limits<float>::denorm_min(), -FLT_MIN}},
      {"c", {1, 2, 3}},
      {"d d", {-1, 0.5f, 0.8f}}};
  for (const auto& [id, embedding] : vectors) {
    Metadata metadata{{"name", id}, {"nested", json{{"z", 1}, {"a", json::array({1.5, -2})}}}};
    ASSERT_TRUE(source->add_vector(id, embedding, metadata, false));
  }
  const RelationshipType types[] = {RelationshipType::Semantic, RelationshipType::Hierarchical,
                                    RelationshipType::Temporal, RelationshipType::Causal,
                                    RelationshipType::Associative};
  const char* ids[] = {"a", "b", "c", "d d"};
  int n = 0;
  for (const char* s : ids) {
    for (const char* t : ids) {
      if (std::string_view(s) == t) continue;
      ASSERT_TRUE(source->add_relationship(s, t, types[n % 5], 0.8f - 0.05f * float(n),
                                           Metadata{{"n", n}}));
      ++n;
    }
  }
  // After a removal the export still lists the relationships in the order they were added.
  source->remove_relationship("a", "c");
  source->remove_vector("c");  // its relationships stay, and are exported

  auto exported = source->export_data();
  ASSERT_TRUE(exported.has_value());
  auto target = make_db(3, /*auto_normalize=*/false);
  ASSERT_TRUE(target->import_data(json::parse(exported->dump())));

  auto ids_of = [](const QuarnDB& db) {
    auto list = db.vector_storage().list_vector_ids();
    std::sort(list.begin(), list.end());
    return list;
  };
  EXPECT_EQ(ids_of(*target), (std::vector<std::string>{"a", "b", "d d"}));
  for (const std::string& id : ids_of(*source)) {
    const QuarnVector before = *source->vector_storage().get_vector(id);
    const QuarnVector after = *target->vector_storage().get_vector(id);
    EXPECT_EQ(bits(after.embedding), bits(before.embedding)) << id;
    EXPECT_EQ(json(after.metadata), json(before.metadata)) << id;
    EXPECT_GT(after.created_at, before.created_at) << id;
    EXPECT_EQ(after.updated_at, after.created_at) << id;
  }
  const auto before = source->relationship_storage().all_relationships();
  const auto after = target->relationship_storage().all_relationships();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].source_id, before[i].source_id) << i;
    EXPECT_EQ(after[i].target_id, before[i].target_id) << i;
    EXPECT_EQ(after[i].relationship_type, before[i].relationship_type) << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(after[i].strength),
              std::bit_cast<uint32_t>(before[i].strength))
        << i;
    EXPECT_EQ(json(after[i].metadata), json(before[i].metadata)) << i;
    EXPECT_NE(after[i].id, before[i].id) << i;
    EXPECT_GT(after[i].created_at, before[i].created_at) << i;
  }
  // The relationships of the removed vector came back although the vector did not.
  EXPECT_TRUE(target->relationship_storage().has_relationship("c", "a"));
  EXPECT_EQ(target->get_statistics().relationship_count, 11u);
}

// What one database answers about its relationships, without what import makes anew (record ids
// and times): every identifier's outgoing list, walks of several depths and type lists, and
// searches with expansion.
std::vector<std::string> answers(const QuarnDB& db, const std::vector<std::string>& ids,
                                 const std::vector<std::vector<float>>& queries) {
  auto describe = [](const QuarnRelationship& r) {
    return fmt::format("{}>{} {} {:08x} {}", r.source_id, r.target_id,
                       to_string(r.relationship_type), std::bit_cast<uint32_t>(r.strength),
                       json(r.metadata).dump());
  };
  const std::optional<std::vector<RelationshipType>> type_lists[] = {
      std::nullopt, std::vector{RelationshipType::Semantic, RelationshipType::Causal}};
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    for (const QuarnRelationship& r : db.relationship_storage().get_relationships(id, {})) {
      out.push_back("list " + describe(r));
    }
    for (uint64_t hops = 1; hops <= 3; ++hops) {
      for (const auto& types : type_lists) {
        std::string walk = fmt::format("walk {} {} {}:", id, hops, types.has_value());
        for (const auto& [to, hop] :
             db.relationship_storage().get_connected_vectors(id, hops, types)) {
          walk += fmt::format(" {}@{}", to, hop);
        }
        out.push_back(walk);
      }
    }
  }
  for (const std::vector<float>& query : queries) {
    SearchOptions options = SearchOptions::defaults(db.config());
    options.top_k = 3;
    options.max_hops = 3;
    const Result<std::vector<SearchHit>> hits = db.search(query, options);
    if (!hits) return {"search failed: " + hits.error().message()};
    for (const SearchHit& hit : *hits) {
      out.push_back(fmt::format("hit {} {} {:08x} {:08x} {} {}", hit.vector.id, hit.hop_count,
                                std::bit_cast<uint32_t>(hit.similarity_score),
                                std::bit_cast<uint32_t>(hit.combined_score), to_string(hit.source),
                                hit.relationship ? describe(*hit.relationship) : "-"));
    }
  }
  return out;
}

// Random adds and removals of relationships and vectors (whose relationships stay), with the
// database exported into an empty one after every step: the copy must answer exactly like the
// original, which holds only if the export keeps the order in which relationships were added.
TEST_F(DatabaseExportTest, ImportedCopyAnswersLikeTheOriginalAfterEveryChange) {
  constexpr int kSteps = 300;
  std::mt19937 rng(1517);
  std::normal_distribution<float> normal;
  auto random_embedding = [&] { return std::vector<float>{normal(rng), normal(rng), normal(rng)}; };
  std::vector<std::string> ids;
  std::vector<std::vector<float>> embeddings;
  for (int i = 0; i < 8; ++i) {
    ids.push_back("v" + std::to_string(i));
    embeddings.push_back(random_embedding());
  }
  const std::vector<std::vector<float>> queries = {random_embedding(), random_embedding()};
  // Normalisation off, so that the copy stores, and scores, the very same bits.
  auto db = make_db(3, /*auto_normalize=*/false);
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(db->add_vector(ids[i], embeddings[i], std::nullopt, false));
  }

  int removed_relationships = 0;
  for (int step = 0; step < kSteps; ++step) {
    const size_t s = rng() % ids.size(), t = rng() % ids.size();
    const unsigned roll = rng() % 100;
    if (roll < 55) {
      // A removed vector comes back before it is related again.
      for (size_t i : {s, t}) {
        if (!db->vector_storage().get_vector(ids[i])) {
          ASSERT_TRUE(db->add_vector(ids[i], embeddings[i], std::nullopt, false));
        }
      }
      const auto type = static_cast<RelationshipType>(rng() % 5);
      const float strength = static_cast<float>(rng() % 101) / 100.0f;
      // Self-references and duplicates fail; the run goes on.
      (void)db->add_relationship(ids[s], ids[t], type, strength, Metadata{{"step", step}});
    } else if (roll < 90) {
      const std::vector<QuarnRelationship> stored = db->relationship_storage().all_relationships();
      if (stored.empty()) continue;
      const QuarnRelationship& gone = stored[rng() % stored.size()];
      db->remove_relationship(gone.source_id, gone.target_id);
      ++removed_relationships;
    } else {
      db->remove_vector(ids[s]);
    }

    auto copy = make_db(3, /*auto_normalize=*/false);
    ASSERT_TRUE(copy->import_data(*db->export_data()));
    ASSERT_EQ(answers(*copy, ids, queries), answers(*db, ids, queries)) << "step " << step;
    ASSERT_EQ(db->relationship_storage().check_invariants(), std::nullopt) << "step " << step;
    log();
  }
  EXPECT_GT(removed_relationships, 50);
  EXPECT_GT(db->relationship_storage().relationship_count(), 10u);
}

TEST_F(DatabaseExportTest, ExportedDocumentShape) {
  auto empty = make_db(std::nullopt);
  json doc = *empty->export_data();
  EXPECT_EQ(doc["relationships"], json::array());
  EXPECT_EQ(doc["vectors"], json::object());
  EXPECT_EQ(doc["statistics"],
            (json{{"dimension", nullptr}, {"relationship_count", 0u}, {"vector_count", 0u}}));
  EXPECT_EQ(doc["version"], "1.0.0-nolt");
  const std::string exported_at = doc["exported_at"];
  EXPECT_TRUE(exported_at.ends_with("+00:00")) << exported_at;
  EXPECT_EQ((*make_db(384)->export_data())["statistics"]["dimension"], 384u);

  auto db = make_db();
  fill(*db);
  log();
  doc = *db->export_data();
  EXPECT_EQ(doc["statistics"],
            (json{{"dimension", 3u}, {"relationship_count", 2u}, {"vector_count", 5u}}));
  EXPECT_EQ(doc["relationships"][0]["relationship_type"], "Semantic");
  EXPECT_NE(doc.dump().find(R"("strength":0.800000011920929)"), std::string::npos);
  const std::string created_at = doc["vectors"]["v1"]["created_at"];
  EXPECT_TRUE(created_at.ends_with("Z")) << created_at;
  EXPECT_EQ(log(), std::vector<CapturedRecord>{}) << "export logs nothing";
}

TEST_F(DatabaseExportTest, ImportRunsNoDetectionEvenWithAnEngineInstalled) {
  auto db = make_db();
  AutoRelationshipConfig detection;
  detection.enabled = true;
  db->enable_auto_relationships(detection);
  log();
  // Identical vectors in one category: detection would relate every pair if it ran.
  const json document{{"vectors",
                       {{"a", vector_record({1, 0, 0}, {{"category", "x"}})},
                        {"b", vector_record({1, 0, 0}, {{"category", "x"}})}}},
                      {"relationships", json::array()}};
  ASSERT_TRUE(db->import_data(document));
  EXPECT_EQ(db->relationship_storage().relationship_count(), 0u);
  std::vector<std::string> facade_lines;
  for (const CapturedRecord& r : log()) {
    if (r.target == kDb) facade_lines.push_back(r.message);
  }
  EXPECT_EQ(facade_lines, (std::vector<std::string>{"Imported 2 vectors and 0 relationships"}));
}

TEST_F(DatabaseExportTest, ImportIntoItsOwnDatabaseStopsAtTheFirstDuplicate) {
  auto db = make_db();
  fill(*db);
  json doc = *db->export_data();
  auto status = db->import_data(doc);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), CoreError::Kind::InvalidParameter);
  EXPECT_EQ(status.error().first(), "vector_id");

  doc["vectors"] = json::object();
  status = db->import_data(doc);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "Invalid parameter: relationship = Relationship v0 -> v1 already exists");
  EXPECT_EQ(db->get_statistics().relationship_count, 2u);
}

TEST_F(DatabaseExportTest, AMalformedDocumentChangesNothing) {
  auto db = make_db();
  fill(*db);
  log();
  const json good_vectors = json{{"new", vector_record({1, 0, 0})}};
  const json cases[] = {
      // Vectors are fine, a relationship is malformed.
      json{{"vectors", good_vectors},
           {"relationships", json::array({relationship_record("new", "v0"),
                                          relationship_record("v0", "new", "semantic")})}},
      // Vectors are fine, the relationships section is missing.
      json{{"vectors", good_vectors}},
      // A vector's time does not parse, although it would be dropped.
      json{{"vectors", json{{"new", with_bad_time(vector_record({1, 0, 0}))}}},
           {"relationships", json::array()}},
  };
  for (const json& data : cases) {
    auto status = db->import_data(data);
    EXPECT_FALSE(status.has_value()) << data.dump();
    EXPECT_FALSE(db->vector_storage().vector_exists("new")) << data.dump();
    EXPECT_EQ(db->get_statistics().vector_count, 5u);
    EXPECT_EQ(db->get_statistics().relationship_count, 2u);
    EXPECT_EQ(log(), std::vector<CapturedRecord>{}) << data.dump();
  }
}

TEST_F(DatabaseExportTest, InsertionStopsAtTheFirstErrorAndKeepsWhatWasAdded) {
  auto db = make_db();
  auto status = db->import_data(json{
      {"vectors", json{{"a", vector_record({1, 0, 0})}, {"b", vector_record({0, 1, 0})}}},
      {"relationships",
       json::array({relationship_record("a", "b"), relationship_record("x", "y", "Temporal"),
                    relationship_record("a", "b", "Semantic"), relationship_record("b", "a")})}});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "Invalid parameter: relationship = Relationship a -> b already exists");
  EXPECT_EQ(db->get_statistics().vector_count, 2u);
  // The relationship between absent vectors was added; the one after the failure was not.
  EXPECT_TRUE(db->relationship_storage().has_relationship("x", "y"));
  EXPECT_FALSE(db->relationship_storage().has_relationship("b", "a"));
  EXPECT_EQ(db->get_statistics().relationship_count, 2u);
  for (const CapturedRecord& r : log()) EXPECT_NE(r.target, kDb) << r.message;
}

TEST_F(DatabaseExportTest, VectorErrorsComeFromTheVectorStore) {
  struct Case {
    json embedding;
    std::string message;
  };
  const Case cases[] = {
      {json::array({1e300, 0, 0}),
       "Validation error: Invalid search parameter: Embedding contains non-finite value: inf"},
      {json::array({1, 0}), "Validation error: Dimension mismatch: expected 3, got 2"},
      {json::array(), "Validation error: Empty embedding vector"},
  };
  for (const Case& c : cases) {
    auto db = make_db();
    json record = vector_record({});
    record["embedding"] = c.embedding;
    auto status =
        db->import_data(json{{"vectors", json{{"a", record}}},
                             {"relationships", json::array({relationship_record("a", "b")})}});
    ASSERT_FALSE(status.has_value()) << c.embedding.dump();
    EXPECT_EQ(status.error().message(), c.message);
    // No relationship is attempted once a vector failed.
    EXPECT_EQ(db->get_statistics().relationship_count, 0u);
  }
  auto bad_id = make_db()->import_data(json{{"vectors", json{{"a\nb", vector_record({1, 0, 0})}}},
                                            {"relationships", json::array()}});
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().message(),
            "Validation error: Invalid vector ID: a\nb (contains invalid characters)");
}

TEST_F(DatabaseExportTest, ImportGoesAroundTheFacade) {
  auto db = make_db(std::nullopt, /*auto_normalize=*/false);
  log();
  ASSERT_TRUE(
      db->import_data(json{{"vectors", json{{"a", vector_record({3, 0, 4})}}},
                           {"relationships", json::array({relationship_record("a", "z")})}}));
  // The stores' own lines are written, the facade's per-add lines are not; the first vector
  // settles the dimension.
  EXPECT_EQ(log(), (std::vector<CapturedRecord>{
                       {Level::Info, kStorage, "Auto-detected dimension: 3"},
                       {Level::Debug, kStorage, "Added vector with ID: a"},
                       {Level::Debug, kStorage, "Added relationship: a -> z"},
                       {Level::Info, kDb, "Imported 1 vectors and 1 relationships"},
                   }));
  EXPECT_EQ(db->get_statistics().dimension, 3u);
  // An integer element is stored as that float.
  EXPECT_EQ(db->vector_storage().get_vector("a")->embedding, (std::vector<float>{3, 0, 4}));
}

TEST_F(DatabaseExportTest, AnEmptyImportLogsTheTotals) {
  auto db = make_db();
  fill(*db);
  log();
  ASSERT_TRUE(db->import_data(json{{"vectors", json::object()}, {"relationships", json::array()}}));
  EXPECT_EQ(log(), (std::vector<CapturedRecord>{
                       {Level::Info, kDb, "Imported 5 vectors and 2 relationships"},
                   }));
}

// Every metadata value comes back with its kind, bits and key order through add, get, update, the
// search's filter, an export document in text and an import of it.
TEST_F(DatabaseExportTest, MetadataValuesKeepTheirKindsThroughEveryPath) {
  const std::string long_key(300, 'k');
  for (const json& value : testing::metadata_value_table()) {
    SCOPED_TRACE(value.dump().substr(0, 80));
    const Metadata metadata{{"value", value}, {"", value}, {long_key + "\xc3\xa9", "after"}};
    const json expected(metadata);
    auto db = make_db(2);
    ASSERT_TRUE(db->add_vector("v", std::vector<float>{1, 0}, metadata, false));
    EXPECT_TRUE(
        testing::same_kinds(json(db->vector_storage().get_vector("v")->metadata), expected));
    ASSERT_TRUE(db->update_vector_metadata("v", Metadata{{"first", 1}}));
    ASSERT_TRUE(db->update_vector_metadata("v", metadata));
    EXPECT_TRUE(
        testing::same_kinds(json(db->vector_storage().get_vector("v")->metadata), expected));

    SearchOptions options = SearchOptions::defaults(db->config());
    options.metadata_filter = Metadata{{"value", value}, {"", value}};
    const auto hits = db->search(std::vector<float>{1, 0}, options);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_TRUE(testing::same_kinds(json((*hits)[0].vector.metadata), expected));

    const auto exported = db->export_data();
    ASSERT_TRUE(exported);
    const json document = json::parse(exported->dump());
    EXPECT_TRUE(testing::same_kinds(document["vectors"]["v"]["metadata"], expected));
    auto copy = make_db(2);
    ASSERT_TRUE(copy->import_data(document));
    EXPECT_TRUE(
        testing::same_kinds(json(copy->vector_storage().get_vector("v")->metadata), expected));
  }
}

}  // namespace
}  // namespace quarndb
