// The detection operations of QuarnDB: installing and removing the engine, and running detection
// for one stored vector or for all of them (both through detect_in_store).
#include <optional>
#include <string>
#include <utility>

#include "core/auto_relationships/engine.hpp"
#include "core/auto_relationships/store_detection.hpp"
#include "core/database.hpp"
#include "core/logging/log_targets.hpp"

namespace quarndb {
namespace {

using logging::Level;

}  // namespace

void QuarnDB::enable_auto_relationships(AutoRelationshipConfig config) const {
  // Built before the lock: construction never waits for running detections.
  auto engine = std::make_shared<const AutoRelationshipEngine>(std::move(config));
  const std::shared_ptr<const DerivationSettings> settings = engine->derivation_settings();
  std::shared_ptr<const AutoRelationshipEngine> replaced;
  {
    WriteLock lock(detection_engine_->mutex);
    replaced = std::exchange(detection_engine_->engine, std::move(engine));
    QDB_LOG(Level::Info, logging::kDatabaseTarget, "Auto-relationship detection enabled");
  }
  // Keys kept for other settings would only slow every change to the store down; the next
  // detection keeps them anew under the new ones.
  if (replaced != nullptr && replaced->derivation_settings() != settings) {
    vector_storage_->detach_indexes();
  }
}

void QuarnDB::disable_auto_relationships() const {
  {
    WriteLock lock(detection_engine_->mutex);
    detection_engine_->engine.reset();
    QDB_LOG(Level::Info, logging::kDatabaseTarget, "Auto-relationship detection disabled");
  }
  // Without detection nothing reads the keys the store keeps for it.
  vector_storage_->detach_indexes();
}

bool QuarnDB::is_auto_relationships_enabled() const {
  ReadLock lock(detection_engine_->mutex);
  return detection_engine_->engine != nullptr;
}

std::optional<AutoRelationshipConfig> QuarnDB::auto_relationship_config() const {
  ReadLock lock(detection_engine_->mutex);
  if (!detection_engine_->engine) return std::nullopt;
  return detection_engine_->engine->config();
}

Result<std::vector<RelationshipCandidate>> QuarnDB::detect_relationships(
    std::string_view id) const {
  return detect_in_store(*this, *detection_engine_, "detect_relationships", id);
}

Result<std::vector<RelationshipCandidate>> QuarnDB::batch_detect_relationships() const {
  return detect_in_store(*this, *detection_engine_, "batch_detect_relationships", std::nullopt);
}

Status QuarnDB::detect_for_new_vector(std::string_view id) const {
  QDB_TRY(detect_relationships(id));
  return {};
}

}  // namespace quarndb
