// The detection operations of QuarnDB: installing and removing the engine, and running detection
// for one stored vector or for all of them, storing every proposal whose ordered pair is new.
//
// Lock discipline: the slot's lock is held only to look at the engine (presence, configuration)
// and while the engine runs. Vectors are read out of the store before the run and relationships
// are stored after it, each through the stores' own locks, so a detection never holds two locks.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/auto_relationships/engine.hpp"
#include "core/database.hpp"
#include "core/logging/log.hpp"
#include "core/cosine.hpp"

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

// A run reads the stored vectors through a snapshot that shares each one's stored metadata
// version instead of copying it: the values detection derives from metadata are kept with that
// version, so they are derived once per version (and configuration), not once per run. Only the
// similarity analyzer reads embeddings, and only those of the first max_analysis_candidates
// others in the store's order, so only those are copied.

// embeddings_read is how many of the others' embeddings an engine with `config` reads.
uint64_t embeddings_read(const AutoRelationshipConfig& config) {
  if (!config.enabled || !config.lists(AlgorithmType::Similarity)) return 0;
  return config.max_analysis_candidates;
}

// StoredCopy is the vector to analyse, as it was stored when the run began.
struct StoredCopy {
  std::string id;
  Timestamp created_at;
  std::shared_ptr<const MetadataRecord> metadata;
  std::vector<float> embedding;
  float norm = 0.0f;
};

std::optional<StoredCopy> copy_stored(const VectorStorage& store, std::string_view id) {
  return store.read(id, [](const StoredVector* v) -> std::optional<StoredCopy> {
    if (v == nullptr) return std::nullopt;
    const std::span<const float> e = v->embedding();
    return StoredCopy{
        v->id(), v->created_at(), v->metadata_record(), {e.begin(), e.end()}, v->norm()};
  });
}

// prepare_for_one prepares the stored vectors but `vector`, in the store's order, then `vector`
// itself, under `engine`. The similarity analyzer's dot products with `vector` are computed right
// away, under each shard's read lock, so no embedding is copied. When only that analyzer reads
// the others, the visit stops after the ones it examines.
void prepare_for_one(const VectorStorage& store, const StoredCopy& vector,
                     const AutoRelationshipEngine& engine, PreparedVectors& prepared) {
  const AnalyzerNeeds needs = engine.needs();
  const bool every_other = needs.metadata || needs.temporal || needs.hierarchical;
  uint64_t dots = embeddings_read(engine.config());
  const std::span<const float> mine = vector.embedding;
  // The count may move meanwhile; it only sizes the arrays.
  prepared.reserve(static_cast<size_t>(store.vector_count()) + 1, 0);
  if (every_other || dots > 0) {
    store.for_each_vector_while([&](const StoredVector& other) {
      if (other.id() == vector.id) return true;
      std::optional<float> dot;
      if (dots > 0) {
        --dots;
        const std::span<const float> theirs = other.embedding();
        dot = theirs.size() == mine.size()
                  ? cosine_dot(mine.data(), vector.norm, theirs.data(), other.norm(), mine.size())
                  : 0.0f;
      }
      prepared.add(other.id(), other.created_at(), other.metadata_record(), {}, other.norm(), dot);
      return every_other || dots > 0;
    });
  }
  prepared.add(vector.id, vector.created_at, vector.metadata, {}, vector.norm, std::nullopt);
  prepared.finish();
}

// prepare_all prepares every stored vector, in the store's order, under `engine`.
void prepare_all(const VectorStorage& store, const AutoRelationshipEngine& engine,
                 PreparedVectors& prepared) {
  const AnalyzerNeeds needs = engine.needs();
  const size_t count = static_cast<size_t>(store.vector_count());
  prepared.reserve(count, needs.similarity ? count * store.dimension().value_or(0) : 0);
  store.for_each_vector([&](const StoredVector& v) {
    prepared.add(v.id(), v.created_at(), v.metadata_record(),
                 needs.similarity ? v.embedding() : std::span<const float>(), v.norm(),
                 std::nullopt);
  });
  prepared.finish();
}

// run_under_installed_engine prepares the vectors under `engine` and analyses them if `engine` is
// still the installed one once they are ready. The values a run reads are derived under the engine
// that runs it, so an engine installed meanwhile has them prepared again. Nothing when detection
// was disabled meanwhile: the caller answers as if it had been off all along.
template <class Prepare, class Analyze>
std::optional<std::vector<RelationshipCandidate>> run_under_installed_engine(
    const DetectionSlot& slot, std::shared_ptr<const AutoRelationshipEngine> engine,
    Prepare&& prepare, Analyze&& analyze) {
  for (;;) {
    PreparedVectors prepared(engine->derivation_settings());
    prepare(*engine, prepared);
    ReadLock lock(slot.mutex);
    if (!slot.engine) return std::nullopt;
    if (slot.engine == engine) return analyze(*engine, prepared);
    engine = slot.engine;
  }
}

}  // namespace

void QuarnDB::enable_auto_relationships(AutoRelationshipConfig config) const {
  // Built before the lock: construction never waits for running detections.
  auto engine = std::make_shared<const AutoRelationshipEngine>(std::move(config));
  WriteLock lock(detection_engine_->mutex);
  detection_engine_->engine = std::move(engine);
  QDB_LOG(Level::Info, kTarget, "Auto-relationship detection enabled");
}

void QuarnDB::disable_auto_relationships() const {
  WriteLock lock(detection_engine_->mutex);
  detection_engine_->engine.reset();
  QDB_LOG(Level::Info, kTarget, "Auto-relationship detection disabled");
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
  const auto not_enabled = [] {
    return std::unexpected(
        CoreError::invalid_operation("detect_relationships", std::string(kNotEnabled)));
  };
  AutoRelationshipConfig config;
  std::shared_ptr<const AutoRelationshipEngine> first_engine;
  {
    ReadLock lock(detection_engine_->mutex);
    if (!detection_engine_->engine) return not_enabled();
    first_engine = detection_engine_->engine;
    config = first_engine->config();
  }
  const std::optional<StoredCopy> vector = copy_stored(*vector_storage_, id);
  if (!vector) return std::unexpected(CoreError::vector_not_found(std::string(id)));

  std::optional<std::vector<RelationshipCandidate>> proposed = run_under_installed_engine(
      *detection_engine_, first_engine,
      [&](const AutoRelationshipEngine& engine, PreparedVectors& prepared) {
        prepare_for_one(*vector_storage_, *vector, engine, prepared);
      },
      [&](const AutoRelationshipEngine& engine, const PreparedVectors& prepared) {
        return engine.analyze_vector(prepared, config);
      });
  if (!proposed) return not_enabled();
  std::vector<RelationshipCandidate> created = store_new(*this, std::move(*proposed), true);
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
  std::shared_ptr<const AutoRelationshipEngine> engine;
  {
    ReadLock lock(detection_engine_->mutex);
    if (!detection_engine_->engine) return not_enabled();
    engine = detection_engine_->engine;
    config = engine->config();
  }
  std::optional<std::vector<RelationshipCandidate>> proposed = run_under_installed_engine(
      *detection_engine_, engine,
      [&](const AutoRelationshipEngine& current, PreparedVectors& prepared) {
        prepare_all(*vector_storage_, current, prepared);
      },
      [&](const AutoRelationshipEngine& current, const PreparedVectors& prepared) {
        return current.analyze_batch(prepared, config);
      });
  if (!proposed) return not_enabled();
  std::vector<RelationshipCandidate> created = store_new(*this, std::move(*proposed), false);
  QDB_LOG(Level::Info, kTarget,
          "Batch auto-relationship detection completed: {} relationships created", created.size());
  return created;
}

Status QuarnDB::detect_for_new_vector(std::string_view id) const {
  QDB_TRY(detect_relationships(id));
  return {};
}

}  // namespace quarndb
