// DetectionSlot: what the facade holds for automatic relationship detection, the installed engine
// and the keys detection looks matches up by.
//
//   std::shared_ptr<const AutoRelationshipEngine> engine;
//   { ReadLock lock(slot.mutex); engine = slot.engine; }
//   if (engine) propose_in_store(store, slot.keys, *engine, store.hashed("doc1"));
#pragma once

#include <memory>

#include "core/auto_relationships/key_index.hpp"
#include "core/locks.hpp"

namespace quarndb {

class AutoRelationshipEngine;

// DetectionSlot holds the installed detection engine, if any, under a reader-writer lock, and the
// keys detection looks matches up by (under locks of their own). An installed engine is never
// changed in place: new settings replace the whole engine, and under the write side the keys are
// told which settings they may be kept for (KeyIndex::allow), so keys are kept only for the
// installed engine. Lock order: the slot's lock before the keys' locks.
struct DetectionSlot {
  explicit DetectionSlot(size_t shards) : keys(shards) {}

  mutable SharedMutex mutex;
  std::shared_ptr<const AutoRelationshipEngine> engine ABSL_GUARDED_BY(mutex);
  KeyIndex keys;
};

}  // namespace quarndb
