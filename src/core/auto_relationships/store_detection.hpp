// Detection over a database's stored vectors: preparing them for the installed engine, running it,
// and storing every proposal whose ordered pair is not related yet. The facade's two detection
// operations (one vector, every vector) are both this one run.
//
//   Result<std::vector<RelationshipCandidate>> created =
//       detect_in_store(db, slot, "detect_relationships", "doc1");
//
// Lock discipline: the slot's lock is held only to look at the engine and while it runs. The
// stored vectors are read through the store's shard locks before the run and relationships are
// stored after it, each through the stores' own locks, so a detection never holds two locks.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/auto_relationships/candidate.hpp"
#include "core/result.hpp"

namespace quarndb {

class QuarnDB;
struct DetectionSlot;

// detect_in_store runs the engine installed in `slot` for the stored vector `id`, or for every
// stored vector when `id` is nothing, stores the new relationships in `db` and returns the
// candidates that became relationships, in order. Fails with InvalidOperation naming `operation`
// when no engine is installed (or it was removed meanwhile), with VectorNotFound for an unknown
// `id`.
Result<std::vector<RelationshipCandidate>> detect_in_store(
    const QuarnDB& db, const DetectionSlot& slot, std::string_view operation,
    std::optional<std::string_view> id);

}  // namespace quarndb
