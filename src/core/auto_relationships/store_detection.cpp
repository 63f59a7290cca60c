#include "core/auto_relationships/store_detection.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/auto_relationships/engine.hpp"
#include "core/auto_relationships/match_index.hpp"
#include "core/cosine.hpp"
#include "core/database.hpp"
#include "core/logging/log_targets.hpp"

namespace quarndb {
namespace {

constexpr std::string_view kNotEnabled = "Auto-relationship detection is not enabled";
using logging::Level;

// store_new adds every candidate whose ordered pair is not related yet and returns those that
// became relationships, in order. A failed creation is logged and left out; the rest go on.
std::vector<RelationshipCandidate> store_new(const QuarnDB& db,
                                             std::vector<RelationshipCandidate> proposed,
                                             bool log_created) {
  std::vector<RelationshipCandidate> created;
  const RelationshipStorage& relationships = db.relationship_storage();
  for (RelationshipCandidate& candidate : proposed) {
    // The store refuses a related pair itself; asking first only keeps the facade's debug line
    // about adding it from being written for a pair that is skipped.
    if (logging::level_enabled(Level::Debug, logging::kDatabaseTarget) &&
        relationships.has_relationship(candidate.source_id, candidate.target_id)) {
      continue;
    }
    Status added =
        db.add_relationship(candidate.source_id, candidate.target_id, candidate.relationship_type,
                            candidate.strength, std::optional<Metadata>(candidate.metadata));
    if (!added) {
      if (RelationshipStorage::is_duplicate_pair(added.error())) continue;
      QDB_LOG(Level::Warn, logging::kDatabaseTarget,
              "Failed to create auto-relationship {} -> {}: {}", candidate.source_id,
              candidate.target_id, added.error().message());
      continue;
    }
    if (log_created) {
      QDB_LOG(Level::Debug, logging::kDatabaseTarget, "Auto-created relationship: {} -> {} ({})",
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
// others in the store's order, so only those are read.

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

// fetch_row_values asks the cache for what filtering the row at `i` of `rows` reads a few rows
// later: each row's values sit behind two pointers (its record, then its values) and the keys
// behind a third, so the record of a far row, the values of a nearer one and the keys of a near
// one are fetched while a row is filtered.
void fetch_row_values(std::span<const VectorRow> rows, size_t i) {
  constexpr size_t kFar = 12;
  constexpr size_t kMid = 8;
  constexpr size_t kNear = 4;
  if (i + kFar < rows.size() && rows[i + kFar].metadata != nullptr) {
    __builtin_prefetch(rows[i + kFar].metadata.get());
  }
  if (i + kMid < rows.size() && rows[i + kMid].metadata != nullptr) {
    __builtin_prefetch(rows[i + kMid].metadata->detection.load(std::memory_order_relaxed));
  }
  if (i + kNear < rows.size() && rows[i + kNear].metadata != nullptr) {
    // Acquire: the values are read through the pointer, which another run may just have set.
    if (const DetectionValues* v =
            rows[i + kNear].metadata->detection.load(std::memory_order_acquire)) {
      v->fetch();
    }
  }
}

const std::shared_ptr<const MetadataRecord> kNoMetadata;

// prepare_for_one prepares, in the store's order, the stored vectors the analysis of `vector`
// alone may read under `engine`, then `vector` itself: the first others that some analyzer reads
// whatever their values (see AutoRelationshipEngine::reads_first), and the others that may share
// a key with `vector` (see KeyFilter). The analyzers visit only entries their lookups find, and
// the first others are the first in both sets, so they propose over this set what they propose
// over every stored vector; preparing and indexing the rest would cost an add what the store
// holds. The similarity analyzer's dot products with `vector` are computed right away, under each
// shard's read lock, so no embedding is copied. When only that analyzer reads the others, the
// visit stops after the ones it examines.
void prepare_for_one(const VectorStorage& store, const StoredCopy& vector,
                     const AutoRelationshipEngine& engine, PreparedVectors& prepared) {
  uint64_t dots = engine.needs().similarity ? engine.reads_first() : 0;
  const std::span<const float> mine = vector.embedding;
  const auto dot_with = [&](std::span<const float> theirs, float norm) {
    return theirs.size() == mine.size()
               ? cosine_dot(mine.data(), vector.norm, theirs.data(), norm, mine.size())
               : 0.0f;
  };
  // Room for the first others and some matches; the set grows past that as it must.
  const uint64_t stored = store.vector_count();
  prepared.reserve(static_cast<size_t>(std::min(stored, dots) + std::min<uint64_t>(stored, 256)),
                   0);
  if (!engine.relates_by_values()) {
    if (dots > 0) {
      store.for_each_vector_while([&](const StoredVector& other) {
        if (other.id() == vector.id) return true;
        --dots;
        prepared.add(other.id(), other.created_at(), other.metadata_record(), {}, other.norm(),
                     dot_with(other.embedding(), other.norm()));
        return dots > 0;
      });
    }
  } else {
    const DetectionValues& my_values = *prepared.values_for(vector.metadata);
    KeyFilter filter(my_values, my_values.point_in_time.value_or(vector.created_at), engine.needs(),
                     engine.config());
    store.for_each_block([&](const BlockView& block) {
      const std::span<const VectorRow> rows = block.rows;
      for (size_t i = 0; i < rows.size(); ++i) {
        const VectorRow& other = rows[i];
        if (other.id == vector.id) continue;
        fetch_row_values(rows, i);
        const DetectionValues& values = *prepared.values_for(other.metadata);
        const bool keyed =
            filter.admit(other.id, values, values.point_in_time.value_or(other.created_at));
        if (dots > 0) {
          --dots;
          const std::span<const float> theirs(block.embeddings + i * block.dimension,
                                              block.dimension);
          // An entry no lookup finds is read for its identifier and dot product alone: its
          // stored version need not be kept.
          prepared.add(other.id, other.created_at, keyed ? other.metadata : kNoMetadata, {},
                       block.norms[i], dot_with(theirs, block.norms[i]), keyed);
        } else if (keyed) {
          prepared.add(other.id, other.created_at, other.metadata, {}, block.norms[i],
                       std::nullopt);
        }
      }
    });
  }
  prepared.add(vector.id, vector.created_at, vector.metadata, {}, vector.norm, std::nullopt);
  prepared.finish(/*only_last_analysed=*/true);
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

// installed_engine is the engine installed in `slot`, if any.
std::shared_ptr<const AutoRelationshipEngine> installed_engine(const DetectionSlot& slot) {
  ReadLock lock(slot.mutex);
  return slot.engine;
}

}  // namespace

Result<std::vector<RelationshipCandidate>> detect_in_store(const QuarnDB& db,
                                                           const DetectionSlot& slot,
                                                           std::string_view operation,
                                                           std::optional<std::string_view> id) {
  const auto not_enabled = [&] {
    return std::unexpected(
        CoreError::invalid_operation(std::string(operation), std::string(kNotEnabled)));
  };
  std::shared_ptr<const AutoRelationshipEngine> engine = installed_engine(slot);
  if (!engine) return not_enabled();
  // The configuration of the engine installed when the run began decides whether it runs.
  const AutoRelationshipConfig config = engine->config();
  const VectorStorage& store = db.vector_storage();
  std::optional<StoredCopy> vector;
  if (id) {
    vector = copy_stored(store, *id);
    if (!vector) return std::unexpected(CoreError::vector_not_found(std::string(*id)));
  }

  // The values a run reads are derived under the engine that runs it, so an engine installed
  // while the vectors were prepared has them prepared again. Nothing when detection was
  // disabled meanwhile: the caller answers as if it had been off all along.
  std::vector<RelationshipCandidate> proposed;
  for (;;) {
    PreparedVectors prepared(engine->derivation_settings());
    if (vector) {
      prepare_for_one(store, *vector, *engine, prepared);
    } else {
      prepare_all(store, *engine, prepared);
    }
    ReadLock lock(slot.mutex);
    if (!slot.engine) return not_enabled();
    if (slot.engine == engine) {
      proposed = vector ? engine->analyze_vector(prepared, config)
                        : engine->analyze_batch(prepared, config);
      break;
    }
    engine = slot.engine;
  }

  std::vector<RelationshipCandidate> created =
      store_new(db, std::move(proposed), vector.has_value());
  if (vector) {
    QDB_LOG(Level::Info, logging::kDatabaseTarget,
            "Auto-relationship detection for vector {}: {} relationships created", *id,
            created.size());
  } else {
    QDB_LOG(Level::Info, logging::kDatabaseTarget,
            "Batch auto-relationship detection completed: {} relationships created",
            created.size());
  }
  return created;
}

}  // namespace quarndb
