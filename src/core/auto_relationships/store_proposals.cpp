#include "core/auto_relationships/store_proposals.hpp"

#include <span>
#include <string>

#include "core/auto_relationships/detection_rows.hpp"

namespace quarndb {

std::optional<Result<std::vector<RelationshipCandidate>>> propose_in_store(
    const VectorStorage& store, KeyIndex& keys, const AutoRelationshipEngine& engine,
    std::optional<VectorStorage::HashedId> id) {
  using Proposed = Result<std::vector<RelationshipCandidate>>;
  const auto not_found = [&] {
    return Proposed(std::unexpected(CoreError::vector_not_found(std::string(id->id))));
  };
  // An unknown vector is answered before any key is kept for it.
  if (id && !store.read(*id, [](const StoredVector* v) { return v != nullptr; })) {
    return not_found();
  }
  // An engine whose configuration is off proposes nothing: no key is kept for it either.
  if (!engine.config().enabled) return Proposed(std::vector<RelationshipCandidate>{});
  const std::shared_ptr<const DerivationSettings>& settings = engine.derivation_settings();
  return keys.read(settings, store, [&](std::span<const ShardKeys* const> shard_keys) {
    return store.read_all([&](std::span<const VectorShard::Rows> shards) -> Proposed {
      const DetectionRows rows(shards, shard_keys, [&store](std::string_view key) {
        const VectorStorage::HashedId hashed = store.hashed(key);
        return std::optional(DetectionRows::Located{store.shard_of(hashed), hashed.hash});
      });
      if (!id) return engine.analyze_batch(rows);
      const std::optional<Position> at = rows.find_at(id->id, {store.shard_of(*id), id->hash});
      if (!at) return not_found();
      return engine.analyze_vector(rows.subject_at(*at, *settings), rows);
    });
  });
}

}  // namespace quarndb
