// KeyIndex: detection's keys over the vector store, one ShardKeys for each shard of the store, each
// under a lock of its own. Detection looks matches up here; the facade keeps it current by making
// every write of the store through change(), which files what the write did to the shard's rows.
//
//   KeyIndex keys(store.shard_count());
//   Status s = keys.change(store.shard_of(id), [&](RowChanges* changes) {
//     return store.update_metadata(id, metadata, changes);
//   });
//   keys.read(settings, store, [&](std::span<const ShardKeys* const> parts) { ... });
//
// Keys are kept only once a detection has asked for them (read), for the settings it asked with,
// and dropped (drop) when detection is switched off or its settings change; until then a write
// costs one uncontended lock more than the store's own.
//
// Thread safety: every member may be called from any thread. Lock order: the detection slot's lock
// (QuarnDB), then a part's lock, then the store's shard locks. change() holds one part's write lock
// around the store's write and the filing of its changes, so the keys never lag behind the rows a
// reader sees; read() holds every part's read lock, taken in order, while its callback runs.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "core/auto_relationships/detection_values.hpp"
#include "core/auto_relationships/shard_keys.hpp"
#include "core/locks.hpp"
#include "core/vector_shard.hpp"
#include "core/vector_storage.hpp"

namespace quarndb {

class KeyIndex {
 public:
  // One part for each of the store's `parts` shards.
  explicit KeyIndex(size_t parts);

  // change calls write(RowChanges*), a write of the store to the shard `part`, under that part's
  // write lock, and files the rows it changed in the part's keys; write is handed null when the
  // part keeps no keys. Keys that cannot be filed for want of memory are dropped (the next
  // detection keeps them anew), so a write that succeeded is never reported as failed.
  template <class Write>
  auto change(size_t part, Write&& write) {
    Part& p = parts_[part];
    WriteLock lock(p.mutex);
    if (p.keys == nullptr) return write(static_cast<RowChanges*>(nullptr));
    RowChanges changes;
    auto result = write(&changes);
    file_or_drop(p, changes);
    return result;
  }

  // read calls fn(std::span<const ShardKeys* const>), the keys of every part kept under
  // `settings`, in the store's order, under every part's read lock; parts that keep none, or keep
  // them for other settings, are indexed from `store` first.
  template <class Fn>
  auto read(const std::shared_ptr<const DerivationSettings>& settings, const VectorStorage& store,
            Fn&& fn) {
    for (;;) {
      {
        const AllPartsRead locked(*this);
        if (locked.kept_under(settings)) return fn(std::span<const ShardKeys* const>(locked.keys));
      }
      keep_every_part(settings, store);
    }
  }

  // drop forgets every part's keys.
  void drop();

 private:
  struct Part {
    mutable SharedMutex mutex;
    std::unique_ptr<ShardKeys> keys ABSL_GUARDED_BY(mutex);
  };
  // AllPartsRead holds every part's read lock, taken in order, for its lifetime. The checker
  // follows no lock taken in a loop, so it is told to skip these.
  struct AllPartsRead {
    explicit AllPartsRead(KeyIndex& index) ABSL_NO_THREAD_SAFETY_ANALYSIS;
    ~AllPartsRead() ABSL_NO_THREAD_SAFETY_ANALYSIS;
    AllPartsRead(const AllPartsRead&) = delete;
    AllPartsRead& operator=(const AllPartsRead&) = delete;
    bool kept_under(const std::shared_ptr<const DerivationSettings>& settings) const;
    KeyIndex& index;
    std::vector<const ShardKeys*> keys;
  };

  static void file_or_drop(Part& part, const RowChanges& changes)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(part.mutex);
  // keep_every_part indexes, from `store`, every part that keeps no keys under `settings`.
  void keep_every_part(const std::shared_ptr<const DerivationSettings>& settings,
                       const VectorStorage& store);

  std::unique_ptr<Part[]> parts_;
  size_t part_count_;
};

}  // namespace quarndb
