// KeyIndex: detection's keys over the vector store, one ShardKeys for each shard of the store, each
// under a lock of its own. Detection looks matches up here; the facade keeps it current by making
// every write of the store through change(), which files what the write did to the shard's rows.
//
//   KeyIndex keys(store.shard_count());
//   keys.allow(settings);  // the installed engine's derivation settings
//   Status s = keys.change(store.shard_of(id), [&](RowChanges* changes) {
//     return store.update_metadata(id, metadata, changes);
//   });
//   keys.read(settings, store,
//             [&](std::span<const ShardKeys* const> shards) { return use(shards); });
//
// Keys are kept only for the settings the facade allows (those of the installed engine, see
// allow), once a detection has asked for them (read); they are dropped when detection is switched
// off or its settings change. While a shard keeps none, a write of it costs the gate, held shared,
// more than the store's own locks; while it keeps keys, the shard's lock too.
//
// Thread safety: every member may be called from any thread. A gate (a reader-writer lock) and one
// lock per shard: change() holds the gate shared and, while the shard keeps keys, its lock around
// the store's write and the filing of its changes, so writes to different shards go side by side
// and a shard's keys follow its rows in order; read() and allow() hold the gate exclusively, so no
// write is half done while they look, and read() reads every shard's keys without their locks.
// Concurrent detections therefore take turns. Lock order: the detection slot's lock (QuarnDB),
// then the gate, then a shard's lock, then the store's shard locks. A detection thus holds the
// gate and the store's shard locks, one more lock than the store has shards.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "core/auto_relationships/detection_values.hpp"
#include "core/auto_relationships/shard_keys.hpp"
#include "core/locks.hpp"
#include "core/vector_shard.hpp"
#include "core/vector_storage.hpp"

namespace quarndb {

class KeyIndex {
 public:
  // Keys for each of the store's `shards` shards.
  explicit KeyIndex(size_t shards);

  // change calls write(RowChanges*), a write of the store to the shard `shard`, under that
  // shard's lock here, and files the rows it changed in the shard's keys; write is handed null
  // when the shard keeps no keys. Keys that cannot be filed for want of memory are dropped (the
  // next detection keeps them anew), so a write that succeeded is never reported as failed.
  template <class Write>
  auto change(size_t shard, Write&& write) {
    ReadLock gate(gate_);
    Shard& s = shards_[shard];
    // Keys are made only with the gate held exclusively, so a shard that keeps none now keeps
    // none until this write is done: without detection, a write takes no lock of the shard.
    if (!s.kept.load(std::memory_order_acquire)) return write(static_cast<RowChanges*>(nullptr));
    MutexLock lock(s.mutex);
    if (s.keys == nullptr) return write(static_cast<RowChanges*>(nullptr));
    RowChanges changes;
    auto result = write(&changes);
    file_or_drop(s, changes);
    return result;
  }

  // read calls fn(std::span<const ShardKeys* const>) with the keys of every shard kept under
  // `settings`, in the store's order; shards that keep none, or keep them for other settings, are
  // indexed from `store` first. It returns fn's result, or nothing when `settings` are not the
  // allowed ones (the engine that asked was replaced meanwhile): keys kept for them would never
  // be dropped.
  template <class Fn>
  auto read(const std::shared_ptr<const DerivationSettings>& settings, const VectorStorage& store,
            Fn&& fn) {
    using Keys = std::span<const ShardKeys* const>;
    WriteLock gate(gate_);
    if (!same_settings(allowed_, settings)) return std::optional<std::invoke_result_t<Fn&, Keys>>{};
    const std::vector<const ShardKeys*> keys = keep_every_shard(settings, store);
    return std::optional(fn(Keys(keys)));
  }

  // allow makes `settings` the only ones keys may be kept for (none when null), dropping keys
  // kept for others. When it throws std::bad_alloc nothing has changed.
  void allow(std::shared_ptr<const DerivationSettings> settings);

 private:
  // A shard's keys are changed under its lock with the gate held shared, or with the gate held
  // exclusively, which keeps every holder of a shard's lock out; the checker knows only the first,
  // so the members that hold the gate exclusively are not checked.
  struct Shard {
    Mutex mutex;
    std::unique_ptr<ShardKeys> keys ABSL_GUARDED_BY(mutex);
    // Whether `keys` may be set: raised with the gate held exclusively once keys are made,
    // lowered whenever they are dropped.
    std::atomic<bool> kept = false;
  };

  static void file_or_drop(Shard& shard, const RowChanges& changes)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(shard.mutex);
  // keep_every_shard indexes, from `store`, every shard that keeps no keys under `settings`, and
  // returns every shard's keys.
  std::vector<const ShardKeys*> keep_every_shard(
      const std::shared_ptr<const DerivationSettings>& settings, const VectorStorage& store)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(gate_) ABSL_NO_THREAD_SAFETY_ANALYSIS;

  static bool same_settings(const std::shared_ptr<const DerivationSettings>& a,
                            const std::shared_ptr<const DerivationSettings>& b) {
    return a == b || (a != nullptr && b != nullptr && *a == *b);
  }

  SharedMutex gate_;
  std::shared_ptr<const DerivationSettings> allowed_ ABSL_GUARDED_BY(gate_);
  std::unique_ptr<Shard[]> shards_;
  size_t shard_count_;
};

// file_rows files every row of `rows`, one shard's, in `keys`, with the values its metadata gives
// under the keys' settings.
void file_rows(ShardKeys& keys, const VectorShard::Rows& rows);

}  // namespace quarndb
