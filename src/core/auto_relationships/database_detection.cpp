// The detection operations of QuarnDB: installing and removing the engine, and running detection
// for one stored vector or for all of them, storing every proposal whose ordered pair is new.
//
// Lock discipline: the slot's lock is held only to look at the engine (presence, configuration)
// and while the engine runs. Vectors are copied out of the store before the run and relationships
// are stored after it, each through the stores' own locks, so a detection never holds two locks.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/auto_relationships/engine.hpp"
#include "core/database.hpp"
#include "core/logging/log.hpp"

namespace quarndb {
namespace {

constexpr std::string_view kTarget = "quarndb::core::database";
constexpr std::string_view kNotEnabled = "Auto-relationship detection is not enabled";
using logging::Level;

// store_new adds every candidate whose ordered pair is not related yet and returns those that
// became relationships, in order. A failed creation is logged and left out; the rest go on.
std::vector<RelationshipCandidate> store_new(const QuarnDB& db,
                                             std::vector<RelationshipCandidate> proposed,
                                             bool log_created) {
  std::vector<RelationshipCandidate> created;
  for (RelationshipCandidate& candidate : proposed) {
    if (db.relationship_storage().has_relationship(candidate.source_id, candidate.target_id)) {
      continue;
    }
    Status added =
        db.add_relationship(candidate.source_id, candidate.target_id, candidate.relationship_type,
                            candidate.strength, std::optional<Metadata>(candidate.metadata));
    if (!added) {
      QDB_LOG(Level::Warn, kTarget, "Failed to create auto-relationship {} -> {}: {}",
              candidate.source_id, candidate.target_id, added.error().message());
      continue;
    }
    if (log_created) {
      QDB_LOG(Level::Debug, kTarget, "Auto-created relationship: {} -> {} ({})",
              candidate.source_id, candidate.target_id, candidate.relationship_type);
    }
    created.push_back(std::move(candidate));
  }
  return created;
}

}  // namespace

void QuarnDB::enable_auto_relationships(AutoRelationshipConfig config) const {
  // Built before the lock: construction never waits for running detections.
  auto engine = std::make_shared<const AutoRelationshipEngine>(std::move(config));
  std::unique_lock lock(detection_engine_->mutex);
  detection_engine_->engine = std::move(engine);
  QDB_LOG(Level::Info, kTarget, "Auto-relationship detection enabled");
}

void QuarnDB::disable_auto_relationships() const {
  std::unique_lock lock(detection_engine_->mutex);
  detection_engine_->engine.reset();
  QDB_LOG(Level::Info, kTarget, "Auto-relationship detection disabled");
}

bool QuarnDB::is_auto_relationships_enabled() const {
  std::shared_lock lock(detection_engine_->mutex);
  return detection_engine_->engine != nullptr;
}

std::optional<AutoRelationshipConfig> QuarnDB::auto_relationship_config() const {
  std::shared_lock lock(detection_engine_->mutex);
  if (!detection_engine_->engine) return std::nullopt;
  return detection_engine_->engine->config();
}

Result<std::vector<RelationshipCandidate>> QuarnDB::detect_relationships(
    std::string_view id) const {
  const auto not_enabled = [] {
    return std::unexpected(
        CoreError::invalid_operation("detect_relationships", std::string(kNotEnabled)));
  };
  AutoRelationshipConfig config;
  {
    std::shared_lock lock(detection_engine_->mutex);
    if (!detection_engine_->engine) return not_enabled();
    config = detection_engine_->engine->config();
  }
  std::optional<QuarnVector> vector = vector_storage_->get_vector(id);
  if (!vector) return std::unexpected(CoreError::vector_not_found(std::string(id)));
  VectorMap others;
  vector_storage_->for_each_vector([&](const std::string& other_id, const QuarnVector& other) {
    if (other_id != id) others.emplace(other_id, other);
  });

  std::vector<RelationshipCandidate> proposed;
  {
    std::shared_lock lock(detection_engine_->mutex);
    // Disabled since the first look: answer as if it had been off all along.
    if (!detection_engine_->engine) return not_enabled();
    proposed = detection_engine_->engine->analyze_vector(*vector, others, config);
  }
  std::vector<RelationshipCandidate> created = store_new(*this, std::move(proposed), true);
  QDB_LOG(Level::Info, kTarget,
          "Auto-relationship detection for vector {}: {} relationships created", id,
          created.size());
  return created;
}

Result<std::vector<RelationshipCandidate>> QuarnDB::batch_detect_relationships() const {
  const auto not_enabled = [] {
    return std::unexpected(
        CoreError::invalid_operation("batch_detect_relationships", std::string(kNotEnabled)));
  };
  AutoRelationshipConfig config;
  {
    std::shared_lock lock(detection_engine_->mutex);
    if (!detection_engine_->engine) return not_enabled();
    config = detection_engine_->engine->config();
  }
  VectorMap snapshot;
  vector_storage_->for_each_vector(
      [&](const std::string& id, const QuarnVector& vector) { snapshot.emplace(id, vector); });

  std::vector<RelationshipCandidate> proposed;
  {
    std::shared_lock lock(detection_engine_->mutex);
    if (!detection_engine_->engine) return not_enabled();
    proposed = detection_engine_->engine->analyze_batch(snapshot, config);
  }
  std::vector<RelationshipCandidate> created = store_new(*this, std::move(proposed), false);
  QDB_LOG(Level::Info, kTarget,
          "Batch auto-relationship detection completed: {} relationships created", created.size());
  return created;
}

Status QuarnDB::detect_for_new_vector(std::string_view id) const {
  QDB_TRY(detect_relationships(id));
  return {};
}

}  // namespace quarndb
