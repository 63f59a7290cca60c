// QuarnDB: the core database handle. It owns five shared parts (vector store, relationship store,
// search engine, detection-engine slot, configuration) and offers the operations the Python
// module calls; checks that span both stores and the running totals of its log lines live here.
//
//   std::shared_ptr<QuarnDB> db = QuarnDB::create(384);
//   Status s = db->add_vector("doc1", embedding, std::nullopt, /*detect=*/true);
//
// Where the members are defined:
// - database.cpp: construction and destruction, the vector and relationship operations, search,
//   statistics.
// - database_export.cpp: export_snapshot, export_data, import_data, import_document.
// - database_detection.cpp: the automatic relationship detection group below
//   (enable_auto_relationships to batch_detect_relationships), detect and store_proposed.
//
// Detection sits beside search: it reads the stores (auto_relationships/store_proposals.hpp) and
// returns proposals, which the facade stores. Its key index follows the vector store because every
// write of the store goes through the index's change() (database.cpp).
//
// Thread safety: every operation may be called from any thread; the facade has no lock of its own
// and relies on the stores' locks and the detection slot's. Lock order: the detection slot's lock,
// then the key index's (its gate, then a shard's), then the vector store's. Checks that span two
// steps (a relationship's vectors exist, then it is inserted) are not atomic: a vector removed in
// between leaves a relationship naming it, which the system tolerates anyway since removing a
// vector keeps its relationships.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/export_document.hpp"
#include "core/import_document.hpp"
#include "core/locks.hpp"
#include "core/records.hpp"
#include "core/relationship_storage.hpp"
#include "core/result.hpp"
#include "core/search_engine.hpp"
#include "core/vector_storage.hpp"

namespace quarndb {

class AutoRelationshipEngine;
struct AutoRelationshipConfig;
struct RelationshipCandidate;

// DatabaseStatistics is a summary of the database's content.
struct DatabaseStatistics {
  uint64_t vector_count = 0;
  uint64_t relationship_count = 0;
  std::optional<uint64_t> dimension;
};

// DetectionSlot holds the installed detection engine and the keys detection looks matches up by
// (detection_slot.hpp).
struct DetectionSlot;

class QuarnDB {
 public:
  // create builds a database for the given dimension with the default configuration.
  static std::shared_ptr<QuarnDB> create(uint64_t dimension);
  // with_config builds the parts in order and installs the process-wide logger when asked to.
  static std::shared_ptr<QuarnDB> with_config(DatabaseConfig config);

  // The destructor releases the parts in declaration order, vector store first, configuration
  // last, rather than C++'s reverse member order.
  ~QuarnDB();
  QuarnDB(const QuarnDB&) = delete;
  QuarnDB& operator=(const QuarnDB&) = delete;

  // add_vector stores a vector and, when `detect` is set and an engine is installed, runs detection
  // for it; a failed detection is logged and the vector stays stored.
  Status add_vector(std::string_view id, std::span<const float> embedding,
                    std::optional<Metadata> metadata, bool detect) const;
  Status update_vector_metadata(std::string_view id, Metadata metadata) const;
  // add_vector_record and update_vector_metadata_record take the metadata made into its stored
  // record already (MetadataRecord::make; null for none), for a caller that packs it itself.
  Status add_vector_record(std::string_view id, std::span<const float> embedding,
                           std::shared_ptr<const MetadataRecord> metadata, bool detect) const;
  Status update_vector_metadata_record(std::string_view id,
                                       std::shared_ptr<const MetadataRecord> metadata) const;
  // remove_vector removes the vector; an unknown identifier is no error. Relationships stay.
  void remove_vector(std::string_view id) const;

  // add_relationship requires both vectors to be stored (source checked first); the _record form
  // takes the metadata's stored record, as add_vector_record does.
  Status add_relationship(std::string_view source_id, std::string_view target_id,
                          RelationshipType type, float strength,
                          std::optional<Metadata> metadata) const;
  Status add_relationship_record(std::string_view source_id, std::string_view target_id,
                                 RelationshipType type, float strength,
                                 std::shared_ptr<const MetadataRecord> metadata) const;
  void remove_relationship(std::string_view source_id, std::string_view target_id) const;
  // get_connected_vectors walks the relationships and copies each reached vector still stored.
  std::vector<std::pair<QuarnVector, uint64_t>> get_connected_vectors(
      std::string_view id, uint64_t max_hops,
      const std::optional<std::vector<RelationshipType>>& types) const;

  // search returns the ranked hits with their records; search_ranked only their identifiers and
  // scores (see SearchEngine).
  Result<std::vector<SearchHit>> search(std::span<const float> query,
                                        const SearchOptions& options) const;
  Result<std::vector<RankedHit>> search_ranked(std::span<const float> query,
                                               const SearchOptions& options) const;
  DatabaseStatistics get_statistics() const;

  // Export and import of the whole content as one JSON document.
  Result<JsonValue> export_data() const;
  // export_snapshot reads what export_data writes, for a caller that writes it in another form.
  ExportSnapshot export_snapshot() const;
  Status import_data(JsonValue data) const;
  // import_document inserts records read already (import_data reads them from its document; the
  // Python module reads them from a dict): vectors, then relationships, each through its store.
  Status import_document(ImportDocument document) const;

  // Automatic relationship detection.
  void enable_auto_relationships(AutoRelationshipConfig config) const;
  void disable_auto_relationships() const;
  bool is_auto_relationships_enabled() const;
  std::optional<AutoRelationshipConfig> auto_relationship_config() const;
  Result<std::vector<RelationshipCandidate>> detect_relationships(std::string_view id) const;
  Result<std::vector<RelationshipCandidate>> batch_detect_relationships() const;
  // take_back_detected removes the relationships a detection created (what it returned), for a
  // caller that cannot hand them on because memory ran out; removals allocate nothing, so it
  // cannot fail.
  void take_back_detected(const std::vector<RelationshipCandidate>& created) const noexcept;

  // The stores, for the plain reads the Python module makes directly.
  const VectorStorage& vector_storage() const { return *vector_storage_; }
  const RelationshipStorage& relationship_storage() const { return *relationship_storage_; }
  const DatabaseConfig& config() const { return *config_; }
  bool is_empty() const;

 private:
  QuarnDB() = default;

  // store_hashed adds a vector, whose identifier's hash the store gave (hashed), to the vector
  // store (add_vector and import_data). It and the other writes of the vector store go through
  // the key index (database.cpp), so that detection's keys follow the rows they change.
  Status store_hashed(size_t hash, std::string id, std::vector<float> embedding,
                      std::shared_ptr<const MetadataRecord> metadata) const;
  // unstore_vector removes a vector from the vector store, silently (remove_vector and an import
  // taking back what it added); false when it was not stored.
  bool unstore_vector(std::string_view id) const;
  // installed_engine is the installed detection engine, null when none is.
  std::shared_ptr<const AutoRelationshipEngine> installed_engine() const;
  // detect runs detection for the stored vector `id`, or for every stored vector, and stores what
  // it proposes; `operation` names it in the error when detection is off. It runs `engine` when
  // given one still installed, else the installed one.
  Result<std::vector<RelationshipCandidate>> detect(
      std::string_view operation, std::optional<VectorStorage::HashedId> id,
      std::shared_ptr<const AutoRelationshipEngine> engine = nullptr) const;
  // detect_for_new_vector runs `engine` for a vector just added: a failure, running out of memory
  // included, is logged and the vector stays stored (with none of the failed run's relationships).
  void detect_for_new_vector(VectorStorage::HashedId id,
                             std::shared_ptr<const AutoRelationshipEngine> engine) const;
  // add_if_unrelated is add_relationship_record answering false for a related pair instead of
  // failing (RelationshipStorage::add_if_unrelated): nothing is built for a pair detection skips.
  Result<bool> add_if_unrelated(std::string_view source_id, std::string_view target_id,
                                RelationshipType type, float strength,
                                std::shared_ptr<const MetadataRecord> metadata) const;
  // store_proposed adds every proposed relationship whose ordered pair is not related yet and
  // returns those that became relationships, in order; when memory runs out it takes them back
  // and throws. store_each is its loop, appending to `created`, which has room for all.
  std::vector<RelationshipCandidate> store_proposed(std::vector<RelationshipCandidate> proposed,
                                                    bool log_created) const;
  void store_each(std::vector<RelationshipCandidate>& proposed,
                  std::vector<RelationshipCandidate>& created, bool log_created) const;

  // The parts, in the order the destructor releases them.
  std::shared_ptr<VectorStorage> vector_storage_;
  std::shared_ptr<RelationshipStorage> relationship_storage_;
  std::shared_ptr<SearchEngine> search_engine_;
  std::shared_ptr<DetectionSlot> detection_engine_;
  std::shared_ptr<const DatabaseConfig> config_;
};

}  // namespace quarndb
