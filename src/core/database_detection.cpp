// The detection operations of QuarnDB: installing and removing the engine, running detection for
// one stored vector (a vector just added among them, with the engine and the identifier's hash its
// add already took) or for all of them, storing what it proposes, and taking that back.
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/auto_relationships/engine.hpp"
#include "core/auto_relationships/store_proposals.hpp"
#include "core/database.hpp"
#include "core/detection_slot.hpp"
#include "core/logging/log_targets.hpp"

namespace quarndb {
namespace {

using logging::Level;

constexpr std::string_view kNotEnabled = "Auto-relationship detection is not enabled";

}  // namespace

void QuarnDB::enable_auto_relationships(AutoRelationshipConfig config) const {
  // Built before the lock: construction never waits for running detections.
  auto engine = std::make_shared<const AutoRelationshipEngine>(std::move(config));
  std::shared_ptr<const AutoRelationshipEngine> replaced;
  WriteLock lock(detection_engine_->mutex);
  // Keys kept for other settings would only slow every change to the store down; the next
  // detection keeps them anew under the new ones. The keys are told first: allow may run out of
  // memory, and an engine installed beside keys allowed for other settings would send every
  // detection round again for ever.
  detection_engine_->keys.allow(engine->derivation_settings());
  replaced = std::exchange(detection_engine_->engine, engine);
  QDB_LOG(Level::Info, logging::kDatabaseTarget, "Auto-relationship detection enabled");
}

void QuarnDB::disable_auto_relationships() const {
  std::shared_ptr<const AutoRelationshipEngine> removed;
  WriteLock lock(detection_engine_->mutex);
  // Without detection nothing reads the keys; none may be kept again, not even by a detection
  // that began before. The keys are told first, so that a disable that runs out of memory leaves
  // detection on.
  detection_engine_->keys.allow(nullptr);
  removed = std::exchange(detection_engine_->engine, nullptr);
  QDB_LOG(Level::Info, logging::kDatabaseTarget, "Auto-relationship detection disabled");
}

std::shared_ptr<const AutoRelationshipEngine> QuarnDB::installed_engine() const {
  ReadLock lock(detection_engine_->mutex);
  return detection_engine_->engine;
}

bool QuarnDB::is_auto_relationships_enabled() const { return installed_engine() != nullptr; }

std::optional<AutoRelationshipConfig> QuarnDB::auto_relationship_config() const {
  const std::shared_ptr<const AutoRelationshipEngine> engine = installed_engine();
  if (!engine) return std::nullopt;
  return engine->config();
}

Result<std::vector<RelationshipCandidate>> QuarnDB::detect_relationships(
    std::string_view id) const {
  return detect("detect_relationships", vector_storage_->hashed(id));
}

Result<std::vector<RelationshipCandidate>> QuarnDB::batch_detect_relationships() const {
  return detect("batch_detect_relationships", std::nullopt);
}

Result<std::vector<RelationshipCandidate>> QuarnDB::detect(
    std::string_view operation, std::optional<VectorStorage::HashedId> id,
    std::shared_ptr<const AutoRelationshipEngine> engine) const {
  // The slot's lock is held only to look at the engine: enabling and disabling never wait for a
  // run. A run whose engine was replaced meanwhile starts again with the new one, or answers as
  // if detection had been off all along.
  if (!engine) engine = installed_engine();
  std::vector<RelationshipCandidate> proposed;
  for (;; engine = installed_engine()) {
    if (!engine) {
      return std::unexpected(
          CoreError::invalid_operation(std::string(operation), std::string(kNotEnabled)));
    }
    auto found = propose_in_store(*vector_storage_, detection_engine_->keys, *engine, id);
    if (!found) continue;
    if (!*found) return std::unexpected(std::move(found->error()));
    proposed = std::move(**found);
    break;
  }
  std::vector<RelationshipCandidate> created = store_proposed(std::move(proposed), id.has_value());
  if (id) {
    QDB_LOG(Level::Info, logging::kDatabaseTarget,
            "Auto-relationship detection for vector {}: {} relationships created", id->id,
            created.size());
  } else {
    QDB_LOG(Level::Info, logging::kDatabaseTarget,
            "Batch auto-relationship detection completed: {} relationships created",
            created.size());
  }
  return created;
}

void QuarnDB::detect_for_new_vector(VectorStorage::HashedId id,
                                    std::shared_ptr<const AutoRelationshipEngine> engine) const {
  std::string failure;
  try {
    Result<std::vector<RelationshipCandidate>> detected =
        detect("detect_relationships", id, std::move(engine));
    if (detected) return;
    failure = detected.error().message();
  } catch (const std::bad_alloc&) {
    // The vector is stored: running out of memory while relating it fails only its detection,
    // like any other detection failure, which stores none of its relationships.
    failure = "out of memory";
  }
  QDB_LOG(Level::Warn, logging::kDatabaseTarget,
          "Failed to detect auto-relationships for vector {}: {}", id.id, failure);
}

std::vector<RelationshipCandidate> QuarnDB::store_proposed(
    std::vector<RelationshipCandidate> proposed, bool log_created) const {
  std::vector<RelationshipCandidate> created;
  created.reserve(proposed.size());
  try {
    store_each(proposed, created, log_created);
  } catch (const std::bad_alloc&) {
    // A detection that runs out of memory takes back what it stored, so that it leaves the
    // relationships as they were.
    take_back_detected(created);
    throw;
  }
  return created;
}

void QuarnDB::take_back_detected(const std::vector<RelationshipCandidate>& created) const noexcept {
  for (const RelationshipCandidate& c : created) {
    (void)relationship_storage_->remove_relationship(c.source_id, c.target_id);
  }
}

void QuarnDB::store_each(std::vector<RelationshipCandidate>& proposed,
                         std::vector<RelationshipCandidate>& created, bool log_created) const {
  for (RelationshipCandidate& candidate : proposed) {
    // The store refuses a related pair itself; asking first only keeps the debug line about
    // adding it from being written for a pair that is skipped.
    if (logging::level_enabled(Level::Debug, logging::kDatabaseTarget) &&
        relationship_storage_->has_relationship(candidate.source_id, candidate.target_id)) {
      continue;
    }
    Result<bool> added =
        add_if_unrelated(candidate.source_id, candidate.target_id, candidate.relationship_type,
                         candidate.strength,
                         candidate.metadata.empty()
                             ? nullptr
                             : MetadataRecord::make(pack_metadata(candidate.metadata)));
    if (!added) {
      QDB_LOG(Level::Warn, logging::kDatabaseTarget,
              "Failed to create auto-relationship {} -> {}: {}", candidate.source_id,
              candidate.target_id, added.error().message());
      continue;
    }
    if (!*added) continue;
    if (log_created) {
      QDB_LOG(Level::Debug, logging::kDatabaseTarget, "Auto-created relationship: {} -> {} ({})",
              candidate.source_id, candidate.target_id, candidate.relationship_type);
    }
    created.push_back(std::move(candidate));  // room was made: this never throws
  }
}

}  // namespace quarndb
