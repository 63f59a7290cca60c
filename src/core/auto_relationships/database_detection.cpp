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

// Only the similarity analyzer reads embeddings, and only those of the first
// max_analysis_candidates others in the map's order. So detection for one vector copies the others
// without their embeddings first and then reads just the embeddings that engine will look at: with
// detection on, adding a vector costs one pass over the stored metadata instead of a copy of every
// embedding in the store. The map is complete before any embedding is filled in, so its order, and
// with it what the analyzers see, is the same as for a full copy.

// copy_without_embeddings copies every stored vector but `id`, leaving the embeddings empty.
VectorMap copy_without_embeddings(const VectorStorage& store, std::string_view id) {
  VectorMap others;
  store.for_each_vector([&](const StoredVector& other) {
    if (other.id() == id) return;
    others.emplace(
        other.id(),
        QuarnVector{other.id(), {}, other.metadata(), other.created_at(), other.updated_at()});
  });
  return others;
}

// fill_embeddings reads the embeddings of the first `count` others in map order (a stored
// embedding is never empty, so an empty one is one not read yet). An identifier removed since the
// copy is skipped, as if it had been gone already; erasing it leaves the order of the rest as is.
void fill_embeddings(const VectorStorage& store, VectorMap& others, uint64_t count) {
  for (auto it = others.begin(); it != others.end() && count > 0;) {
    if (it->second.embedding.empty()) {
      std::optional<QuarnVector> current = store.get_vector(it->first);
      if (!current) {
        others.erase(it++);
        continue;
      }
      it->second.embedding = std::move(current->embedding);
    }
    ++it;
    --count;
  }
}

// embeddings_read is how many of the others' embeddings an engine with `config` reads.
uint64_t embeddings_read(const AutoRelationshipConfig& config) {
  if (!config.enabled || !config.lists(AlgorithmType::Similarity)) return 0;
  return config.max_analysis_candidates;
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
  std::shared_ptr<const AutoRelationshipEngine> first_engine;
  {
    std::shared_lock lock(detection_engine_->mutex);
    if (!detection_engine_->engine) return not_enabled();
    first_engine = detection_engine_->engine;
    config = first_engine->config();
  }
  std::optional<QuarnVector> vector = vector_storage_->get_vector(id);
  if (!vector) return std::unexpected(CoreError::vector_not_found(std::string(id)));
  VectorMap others = copy_without_embeddings(*vector_storage_, id);
  fill_embeddings(*vector_storage_, others, embeddings_read(config));

  std::vector<RelationshipCandidate> proposed;
  for (bool complete = false;;) {
    {
      std::shared_lock lock(detection_engine_->mutex);
      // Disabled since the first look: answer as if it had been off all along.
      if (!detection_engine_->engine) return not_enabled();
      // An engine installed meanwhile may read more embeddings than were filled in for the first
      // one; it runs once every embedding is there.
      if (complete || detection_engine_->engine == first_engine) {
        proposed = detection_engine_->engine->analyze_vector(*vector, others, config);
        break;
      }
    }
    fill_embeddings(*vector_storage_, others, UINT64_MAX);
    complete = true;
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
      [&](const StoredVector& vector) { snapshot.emplace(vector.id(), vector.to_record()); });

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
