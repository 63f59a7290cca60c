#include "core/database.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "log_capture.hpp"

namespace quarndb {
namespace {

using logging::Level;
using testing::CapturedRecord;
using testing::LogCapture;

constexpr const char* kDb = "quarndb::core::database";
constexpr const char* kStorage = "quarndb::core::storage";

std::shared_ptr<QuarnDB> make_db() {
  DatabaseConfig config;
  config.dimension = 2;
  config.enable_logging = false;  // the test's capture sink is the process's logger
  return QuarnDB::with_config(config);
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::installed().take(); }
  std::vector<CapturedRecord> log() { return LogCapture::installed().take(); }
  std::shared_ptr<QuarnDB> db_ = make_db();
};

TEST_F(DatabaseTest, AddAndRemoveVectorLogLines) {
  ASSERT_TRUE(db_->add_vector("a", std::vector<float>{1, 0}, std::nullopt, true));
  EXPECT_EQ(log(), (std::vector<CapturedRecord>{
                       {Level::Debug, kDb, "Adding vector with ID: a"},
                       {Level::Debug, kStorage, "Added vector with ID: a"},
                       {Level::Info, kDb, "Added vector: a (total: 1)"},
                   }));
  db_->remove_vector("unknown");
  EXPECT_TRUE(log().empty());
  db_->remove_vector("a");
  EXPECT_EQ(log(), (std::vector<CapturedRecord>{
                       {Level::Debug, kStorage, "Removed vector: a"},
                       {Level::Info, kDb, "Removed vector: a (total: 0)"},
                   }));
}

TEST_F(DatabaseTest, FailedAddLogsOnlyTheAttempt) {
  EXPECT_EQ(db_->add_vector("a", std::vector<float>{1, 0, 0}, std::nullopt, true).error().message(),
            "Validation error: Dimension mismatch: expected 2, got 3");
  EXPECT_EQ(log(), (std::vector<CapturedRecord>{{Level::Debug, kDb, "Adding vector with ID: a"}}));
}

TEST_F(DatabaseTest, RelationshipChecksAndLogLines) {
  EXPECT_EQ(db_->add_relationship("x", "y", RelationshipType::Causal, 0.5f, std::nullopt)
                .error()
                .message(),
            "Vector not found: x");
  ASSERT_TRUE(db_->add_vector("a", std::vector<float>{1, 0}, std::nullopt, true));
  ASSERT_TRUE(db_->add_vector("b", std::vector<float>{0, 1}, std::nullopt, true));
  EXPECT_EQ(db_->add_relationship("a", "y", RelationshipType::Causal, 0.5f, std::nullopt)
                .error()
                .message(),
            "Vector not found: y");
  EXPECT_EQ(db_->add_relationship("a", "a", RelationshipType::Causal, 0.5f, std::nullopt)
                .error()
                .message(),
            "Validation error: Self-referencing relationship: a");
  log();
  ASSERT_TRUE(db_->add_relationship("a", "b", RelationshipType::Causal, 0.5f, std::nullopt));
  auto lines = log();
  EXPECT_EQ(lines.front(),
            (CapturedRecord{Level::Debug, kDb, "Adding relationship: a -> b (causal)"}));
  EXPECT_EQ(lines.back(),
            (CapturedRecord{Level::Info, kDb, "Added relationship: a -> b (total: 1)"}));

  db_->remove_relationship("b", "a");
  EXPECT_TRUE(log().empty());
  db_->remove_relationship("a", "b");
  lines = log();
  EXPECT_EQ(lines.back(),
            (CapturedRecord{Level::Info, kDb, "Removed relationship: a -> b (total: 0)"}));
}

TEST_F(DatabaseTest, RemovingVectorKeepsItsRelationships) {
  ASSERT_TRUE(db_->add_vector("a", std::vector<float>{1, 0}, std::nullopt, true));
  ASSERT_TRUE(db_->add_vector("b", std::vector<float>{0, 1}, std::nullopt, true));
  ASSERT_TRUE(db_->add_relationship("a", "b", RelationshipType::Semantic, 1, std::nullopt));
  db_->remove_vector("a");
  db_->remove_vector("b");
  EXPECT_FALSE(db_->is_empty());
  const DatabaseStatistics stats = db_->get_statistics();
  EXPECT_EQ(stats.vector_count, 0u);
  EXPECT_EQ(stats.relationship_count, 1u);
  EXPECT_EQ(stats.dimension, 2u);
}

TEST_F(DatabaseTest, FreshDatabaseWithoutDimension) {
  DatabaseConfig config;
  config.auto_dimension = true;
  config.enable_logging = false;
  auto db = QuarnDB::with_config(config);
  const DatabaseStatistics stats = db->get_statistics();
  EXPECT_EQ(stats.vector_count, 0u);
  EXPECT_EQ(stats.relationship_count, 0u);
  EXPECT_EQ(stats.dimension, std::nullopt);
  EXPECT_TRUE(db->is_empty());
  EXPECT_EQ(QuarnDB::create(384)->config().dimension, 384u);
}

TEST_F(DatabaseTest, ConnectedVectorsSkipsVectorsNoLongerStored) {
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(db_->add_vector(id, std::vector<float>{1, 0}, std::nullopt, true));
  }
  ASSERT_TRUE(db_->add_relationship("a", "b", RelationshipType::Semantic, 1, std::nullopt));
  ASSERT_TRUE(db_->add_relationship("b", "c", RelationshipType::Semantic, 1, std::nullopt));
  db_->remove_vector("b");
  const auto connected = db_->get_connected_vectors("a", 2, std::nullopt);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].first.id, "c");
  EXPECT_EQ(connected[0].second, 2u);
}

TEST_F(DatabaseTest, SearchLogsResultCountAndMilliseconds) {
  ASSERT_TRUE(db_->add_vector("a", std::vector<float>{1, 0}, std::nullopt, true));
  log();
  ASSERT_TRUE(db_->search(std::vector<float>{1, 0}, SearchOptions::defaults(db_->config())));
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Debug);
  EXPECT_EQ(lines[0].target, kDb);
  EXPECT_TRUE(
      std::regex_match(lines[0].message, std::regex("Search completed: 1 results in \\d+ms")))
      << lines[0].message;
  EXPECT_FALSE(db_->search(std::vector<float>{}, SearchOptions::defaults(db_->config())));
  EXPECT_TRUE(log().empty());
}

}  // namespace
}  // namespace quarndb
