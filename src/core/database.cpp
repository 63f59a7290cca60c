#include "core/database.hpp"

#include <chrono>

#include "core/detection_slot.hpp"
#include "core/logging/log.hpp"
#include "core/logging/log_targets.hpp"
#include "core/logging/logger.hpp"

namespace quarndb {
namespace {
using logging::Level;

// write_vectors makes a write of the vector store to the shard that holds `id`, calling
// write(RowChanges*) through the key index, so that detection's keys follow the rows it changed.
template <class Write>
auto write_vectors(DetectionSlot& slot, const VectorStorage& store,
                   const VectorStorage::HashedId& id, Write&& write) {
  return slot.keys.change(store.shard_of(id), std::forward<Write>(write));
}

// timed_search runs one of the search engine's searches and logs its result count and time.
template <class Search>
auto timed_search(Search&& search) -> decltype(search()) {
  const auto start = std::chrono::steady_clock::now();
  auto hits = search();
  if (hits && logging::level_enabled(Level::Debug, logging::kDatabaseTarget)) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    QDB_LOG(Level::Debug, logging::kDatabaseTarget, "Search completed: {} results in {}ms",
            hits->size(), std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  return hits;
}
}  // namespace

std::shared_ptr<QuarnDB> QuarnDB::create(uint64_t dimension) {
  return with_config(DatabaseConfig::from_dimension(dimension));
}

std::shared_ptr<QuarnDB> QuarnDB::with_config(DatabaseConfig config) {
  std::shared_ptr<QuarnDB> db(new QuarnDB());
  db->config_ = std::make_shared<const DatabaseConfig>(std::move(config));
  db->vector_storage_ = std::make_shared<VectorStorage>(db->config_);
  db->relationship_storage_ = std::make_shared<RelationshipStorage>();
  db->search_engine_ =
      std::make_shared<SearchEngine>(db->vector_storage_, db->relationship_storage_);
  if (db->config_->enable_logging) logging::setup_logger(db->config_->log_level);
  db->detection_engine_ = std::make_shared<DetectionSlot>(db->vector_storage_->shard_count());
  return db;
}

QuarnDB::~QuarnDB() {
  vector_storage_.reset();
  relationship_storage_.reset();
  search_engine_.reset();
  detection_engine_.reset();
  config_.reset();
}

Status QuarnDB::add_vector(std::string_view id, std::span<const float> embedding,
                           std::optional<Metadata> metadata, bool detect) const {
  return add_vector_record(id, embedding, metadata ? stored_record(*metadata) : nullptr, detect);
}

Status QuarnDB::add_vector_record(std::string_view id, std::span<const float> embedding,
                                  std::shared_ptr<const MetadataRecord> metadata,
                                  bool detect) const {
  QDB_LOG(Level::Debug, logging::kDatabaseTarget, "Adding vector with ID: {}", id);
  // The identifier is hashed once, for the store, the key index and detection.
  const VectorStorage::HashedId hashed = vector_storage_->hashed(id);
  QDB_TRY(store_hashed(hashed.hash, std::string(id),
                       std::vector<float>(embedding.begin(), embedding.end()),
                       std::move(metadata)));
  QDB_LOG(Level::Info, logging::kDatabaseTarget, "Added vector: {} (total: {})", id,
          vector_storage_->vector_count());
  if (detect) {
    if (std::shared_ptr<const AutoRelationshipEngine> engine = installed_engine()) {
      detect_for_new_vector(hashed, std::move(engine));
    }
  }
  return {};
}

Status QuarnDB::store_hashed(size_t hash, std::string id, std::vector<float> embedding,
                             std::shared_ptr<const MetadataRecord> metadata) const {
  return detection_engine_->keys.change(
      vector_storage_->shard_of(VectorStorage::HashedId{id, hash}), [&](RowChanges* changes) {
        return vector_storage_->add_vector_record(hash, std::move(id), std::move(embedding),
                                                  std::move(metadata), changes);
      });
}

Status QuarnDB::update_vector_metadata(std::string_view id, Metadata metadata) const {
  // Released before it is destroyed, in case packing it runs out of memory (see release_tree).
  const TreeRelease release(&metadata);
  return update_vector_metadata_record(id, MetadataRecord::make(pack_metadata(metadata)));
}

Status QuarnDB::update_vector_metadata_record(
    std::string_view id, std::shared_ptr<const MetadataRecord> metadata) const {
  // The identifier is hashed once, for the key index's shard and the store's.
  const VectorStorage::HashedId hashed = vector_storage_->hashed(id);
  return write_vectors(*detection_engine_, *vector_storage_, hashed, [&](RowChanges* changes) {
    return vector_storage_->update_metadata_record(hashed, std::move(metadata), changes);
  });
}

bool QuarnDB::unstore_vector(std::string_view id) const {
  return write_vectors(
      *detection_engine_, *vector_storage_, vector_storage_->hashed(id),
      [&](RowChanges* changes) { return vector_storage_->remove_vector(id, changes); });
}

void QuarnDB::remove_vector(std::string_view id) const {
  if (unstore_vector(id)) {
    QDB_LOG(Level::Info, logging::kDatabaseTarget, "Removed vector: {} (total: {})", id,
            vector_storage_->vector_count());
  }
}

Status QuarnDB::add_relationship(std::string_view source_id, std::string_view target_id,
                                 RelationshipType type, float strength,
                                 std::optional<Metadata> metadata) const {
  return add_relationship_record(source_id, target_id, type, strength,
                                 metadata ? stored_record(*metadata) : nullptr);
}

Status QuarnDB::add_relationship_record(std::string_view source_id, std::string_view target_id,
                                        RelationshipType type, float strength,
                                        std::shared_ptr<const MetadataRecord> metadata) const {
  QDB_TRY_ASSIGN(const bool added,
                 add_if_unrelated(source_id, target_id, type, strength, std::move(metadata)));
  if (!added) return std::unexpected(RelationshipStorage::duplicate_pair(source_id, target_id));
  return {};
}

Result<bool> QuarnDB::add_if_unrelated(std::string_view source_id, std::string_view target_id,
                                       RelationshipType type, float strength,
                                       std::shared_ptr<const MetadataRecord> metadata) const {
  if (!vector_storage_->vector_exists(source_id)) {
    return std::unexpected(CoreError::vector_not_found(std::string(source_id)));
  }
  if (!vector_storage_->vector_exists(target_id)) {
    return std::unexpected(CoreError::vector_not_found(std::string(target_id)));
  }
  QDB_LOG(Level::Debug, logging::kDatabaseTarget, "Adding relationship: {} -> {} ({})", source_id,
          target_id, type);
  QDB_TRY_ASSIGN(const bool added, relationship_storage_->add_if_unrelated(
                                       source_id, target_id, type, strength, std::move(metadata)));
  if (added) {
    QDB_LOG(Level::Info, logging::kDatabaseTarget, "Added relationship: {} -> {} (total: {})",
            source_id, target_id, relationship_storage_->relationship_count());
  }
  return added;
}

void QuarnDB::remove_relationship(std::string_view source_id, std::string_view target_id) const {
  if (relationship_storage_->remove_relationship(source_id, target_id)) {
    QDB_LOG(Level::Info, logging::kDatabaseTarget, "Removed relationship: {} -> {} (total: {})",
            source_id, target_id, relationship_storage_->relationship_count());
  }
}

std::vector<std::pair<QuarnVector, uint64_t>> QuarnDB::get_connected_vectors(
    std::string_view id, uint64_t max_hops,
    const std::optional<std::vector<RelationshipType>>& types) const {
  std::vector<std::pair<QuarnVector, uint64_t>> out;
  for (const auto& [reached, hop] :
       relationship_storage_->get_connected_vectors(id, max_hops, types)) {
    if (auto vector = vector_storage_->get_vector(reached))
      out.emplace_back(std::move(*vector), hop);
  }
  return out;
}

Result<std::vector<SearchHit>> QuarnDB::search(std::span<const float> query,
                                               const SearchOptions& options) const {
  return timed_search([&] { return search_engine_->search(query, options); });
}

Result<std::vector<RankedHit>> QuarnDB::search_ranked(std::span<const float> query,
                                                      const SearchOptions& options) const {
  return timed_search([&] { return search_engine_->search_ranked(query, options); });
}

DatabaseStatistics QuarnDB::get_statistics() const {
  DatabaseStatistics stats;
  stats.vector_count = vector_storage_->vector_count();
  stats.relationship_count = relationship_storage_->relationship_count();
  stats.dimension = vector_storage_->dimension();
  return stats;
}

bool QuarnDB::is_empty() const {
  return vector_storage_->vector_count() == 0 && relationship_storage_->relationship_count() == 0;
}

}  // namespace quarndb
