// What an engine proposes for one stored vector, or for every stored vector, read through the
// store's read locks and detection's key index. It proposes only; the facade stores what it
// proposes (database_detection.cpp).
//
//   std::optional<Result<std::vector<RelationshipCandidate>>> proposed =
//       propose_in_store(store, keys, engine, store.hashed("doc1"));  // nothing: replaced
//
// Lock discipline: the key index's gate, then the store's shards, are held for the whole run (see
// KeyIndex::read and VectorStorage::read_all), so the run reads one unchanging store; writers wait
// for it. The detection slot's lock is not held: the index refuses to keep keys for an engine
// that was replaced meanwhile.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/auto_relationships/candidate.hpp"
#include "core/auto_relationships/engine.hpp"
#include "core/auto_relationships/key_index.hpp"
#include "core/result.hpp"
#include "core/vector_storage.hpp"

namespace quarndb {

// propose_in_store runs `engine` for the stored vector `id` against every other stored vector, or
// for every stored vector when `id` is nothing, and returns its candidates in its order; nothing
// when `engine` is no longer the installed one (see KeyIndex::allow). Fails with VectorNotFound
// for an unknown `id`. The identifier comes hashed by the store, which hashes it no more.
std::optional<Result<std::vector<RelationshipCandidate>>> propose_in_store(
    const VectorStorage& store, KeyIndex& keys, const AutoRelationshipEngine& engine,
    std::optional<VectorStorage::HashedId> id);

}  // namespace quarndb
