#include "core/auto_relationships/store_detection.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/auto_relationships/analyzers.hpp"
#include "core/auto_relationships/engine.hpp"
#include "core/auto_relationships/stored_keys.hpp"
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

const std::shared_ptr<const MetadataRecord> kNoMetadata;

// A first other that no lookup finds is read for its identifier and dot product alone, and a row
// found by its point in time alone is read for that time: neither one's stored version is kept.
void add_row(PreparedVectors& prepared, const VectorRow& row, float norm, const StoredMatch* match,
             std::optional<float> dot) {
  if (match == nullptr) {
    prepared.add(row.id, row.created_at, kNoMetadata, {}, norm, dot, /*keyed=*/false);
  } else if (match->valued) {
    prepared.add(row.id, row.created_at, row.metadata, {}, norm, dot);
  } else {
    prepared.add(row.id, match->time, kNoMetadata, {}, norm, dot);
  }
}

// prepare_for_one prepares, in the store's order, the stored vectors the analysis of `vector`
// alone may read under `engine`, then `vector` itself: the first others that some analyzer reads
// whatever their values (see AutoRelationshipEngine::reads_first), and the others the lookups of
// its keys may find (see StoredMatchLookup), read off the keys each shard keeps (StoredKeys,
// made for a shard that keeps none under the engine's settings). The analyzers visit only entries
// their lookups find, and the first others are the first in both sets, so they propose over this
// set what they propose over every stored vector, and an add costs what its matches cost, not
// what the store holds. The similarity analyzer's dot products with `vector` are computed right
// away, under each shard's read lock, so no embedding is copied.
void prepare_for_one(const VectorStorage& store, const StoredCopy& vector,
                     const AutoRelationshipEngine& engine, PreparedVectors& prepared) {
  uint64_t dots = engine.needs().similarity ? engine.reads_first() : 0;
  if (dots > 0) prepared.use_given_dots();
  const AutoRelationshipConfig& config = engine.config();
  const std::span<const float> mine = vector.embedding;
  const std::shared_ptr<const DerivationSettings>& settings = engine.derivation_settings();
  const DetectionValues& my_values = *prepared.values_for(vector.metadata);
  std::optional<StoredMatchLookup> lookup;
  if (engine.relates_by_values()) {
    lookup.emplace(my_values, my_values.point_in_time.value_or(vector.created_at), engine.needs(),
                   config, store);
  }
  // read_shard prepares one shard's share; false when the shard keeps no keys under `settings`.
  const VectorShard& home = store.home_shard(vector.id);
  const VectorShard* reading = nullptr;
  const auto read_shard = [&](const ShardRowIndex* index, const VectorShard::Rows& rows) {
    const StoredKeys* keys = lookup ? as_stored_keys(index, settings) : nullptr;
    if (lookup && keys == nullptr) return false;
    const std::optional<uint32_t> self =
        reading == &home ? rows.find(vector.id) : std::optional<uint32_t>();
    static const std::vector<StoredMatch> kNone;
    const std::vector<StoredMatch>& matches =
        lookup ? lookup->in_shard(*reading, *keys, rows, self) : kNone;
    size_t m = 0;
    if (dots > 0) {
      rows.for_each_block_while([&](uint32_t first, const BlockView& block) {
        for (uint32_t i = 0; dots > 0 && i < block.rows.size(); ++i) {
          const uint32_t r = first + i;
          if (r == self) continue;
          --dots;
          const StoredMatch* match =
              m < matches.size() && matches[m].row == r ? &matches[m++] : nullptr;
          const float norm = block.norms[i];
          const float dot =
              block.dimension == mine.size()
                  ? cosine_dot(mine.data(), vector.norm, block.embeddings + i * block.dimension,
                               norm, mine.size())
                  : 0.0f;
          // An other the similarity analyzer examines in vain, and that no lookup finds, is
          // left out.
          if (match == nullptr &&
              !SimilarityAnalyzer::proposes(SimilarityAnalyzer::similarity(dot, vector.norm, norm),
                                            config)) {
            continue;
          }
          add_row(prepared, block.rows[i], norm, match, dot);
        }
        return dots > 0;
      });
    }
    for (; m < matches.size(); ++m) {
      const uint32_t r = matches[m].row;
      add_row(prepared, rows.row(r), rows.norm(r), &matches[m], {});
    }
    return true;
  };
  store.for_each_shard([&](const VectorShard& shard) {
    // Without lookups, the visit ends with the first others.
    if (!lookup && dots == 0) return;
    reading = &shard;
    while (!shard.read_indexed(read_shard)) {
      shard.attach_index(
          [&](const ShardRowIndex* index) { return as_stored_keys(index, settings) != nullptr; },
          [&](const VectorShard::Rows& rows) {
            return std::make_unique<StoredKeys>(settings, rows);
          });
    }
  });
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
  // The configuration of the engine installed when the run began decides whether it runs. That
  // engine is held to the end, so its configuration is read in place rather than copied on every
  // add.
  const std::shared_ptr<const AutoRelationshipEngine> first_engine = engine;
  const AutoRelationshipConfig& config = first_engine->config();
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
