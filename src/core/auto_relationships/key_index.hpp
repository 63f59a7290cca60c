// KeyIndex: detection's keys over the vector store, one ShardKeys for each shard of the store, each
// under a lock of its own. Detection looks matches up here; the facade keeps it current by making
// every write of the store through change(), which files what the write did to the shard's rows.
//
//   KeyIndex keys(store.shard_count());
//   keys.allow(settings);  // the installed engine's derivation settings
//   Status s = keys.change(store.shard_of(id), [&](RowChanges* changes) {
//     return store.update_metadata(id, metadata, changes);
//   });
//   keys.read(settings, store, [&](std::span<const ShardKeys* const> parts) { use(parts); });
//
// Keys are kept only for the settings the facade allows (those of the installed engine, see
// allow), once a detection has asked for them (read); they are dropped when detection is switched
// off or its settings change. Until then a write costs two uncontended locks more than the
// store's own.
//
// Thread safety: every member may be called from any thread. A gate (a reader-writer lock) and one
// lock per part: change() holds the gate shared and its part's lock around the store's write and
// the filing of its changes, so writes to different shards go side by side and a shard's keys
// follow its rows in order; read() and drop() hold the gate exclusively, so no write is half done
// while they look, and read every part without its lock. Concurrent detections therefore take
// turns. Lock order: the detection slot's lock (QuarnDB), then the gate, then a part's lock, then
// the store's shard locks. A detection thus holds the gate and the store's shard locks, one more
// lock than the store has shards.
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
  // One part for each of the store's `parts` shards.
  explicit KeyIndex(size_t parts);

  // change calls write(RowChanges*), a write of the store to the shard `part`, under that part's
  // write lock, and files the rows it changed in the part's keys; write is handed null when the
  // part keeps no keys. Keys that cannot be filed for want of memory are dropped (the next
  // detection keeps them anew), so a write that succeeded is never reported as failed.
  template <class Write>
  auto change(size_t part, Write&& write) {
    ReadLock gate(gate_);
    Part& p = parts_[part];
    // Keys are made only with the gate held exclusively, so a part that keeps none now keeps
    // none until this write is done: without detection, a write takes no lock of the part.
    if (!p.kept.load(std::memory_order_acquire)) return write(static_cast<RowChanges*>(nullptr));
    MutexLock lock(p.mutex);
    if (p.keys == nullptr) return write(static_cast<RowChanges*>(nullptr));
    RowChanges changes;
    auto result = write(&changes);
    file_or_drop(p, changes);
    return result;
  }

  // read calls fn(std::span<const ShardKeys* const>) with the keys of every part kept under
  // `settings`, in the store's order; parts that keep none, or keep them for other settings, are
  // indexed from `store` first. It returns fn's result (whether fn ran, when fn returns nothing),
  // or nothing when `settings` are not the allowed ones (the engine that asked was replaced
  // meanwhile): keys kept for them would never be dropped.
  template <class Fn>
  auto read(const std::shared_ptr<const DerivationSettings>& settings, const VectorStorage& store,
            Fn&& fn) {
    using Keys = std::span<const ShardKeys* const>;
    using Answer = std::invoke_result_t<Fn&, Keys>;
    using Read = std::conditional_t<std::is_void_v<Answer>, bool, std::optional<Answer>>;
    WriteLock gate(gate_);
    if (!same_settings(allowed_, settings)) return Read{};
    const std::vector<const ShardKeys*> keys = keep_every_part(settings, store);
    if constexpr (std::is_void_v<Answer>) {
      fn(Keys(keys));
      return true;
    } else {
      return Read(fn(Keys(keys)));
    }
  }

  // allow makes `settings` the only ones keys may be kept for (none when null), dropping keys
  // kept for others. When it throws std::bad_alloc nothing has changed.
  void allow(std::shared_ptr<const DerivationSettings> settings);

 private:
  // A part's keys are changed under its lock with the gate held shared, or with the gate held
  // exclusively, which keeps every holder of a part's lock out; the checker knows only the first,
  // so the members that hold the gate exclusively are not checked.
  struct Part {
    Mutex mutex;
    std::unique_ptr<ShardKeys> keys ABSL_GUARDED_BY(mutex);
    // Whether `keys` may be set: raised with the gate held exclusively once keys are made,
    // lowered whenever they are dropped.
    std::atomic<bool> kept = false;
  };

  static void file_or_drop(Part& part, const RowChanges& changes)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(part.mutex);
  // keep_every_part indexes, from `store`, every part that keeps no keys under `settings`, and
  // returns every part's keys.
  std::vector<const ShardKeys*> keep_every_part(
      const std::shared_ptr<const DerivationSettings>& settings, const VectorStorage& store)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(gate_) ABSL_NO_THREAD_SAFETY_ANALYSIS;

  static bool same_settings(const std::shared_ptr<const DerivationSettings>& a,
                            const std::shared_ptr<const DerivationSettings>& b) {
    return a == b || (a != nullptr && b != nullptr && *a == *b);
  }

  SharedMutex gate_;
  std::shared_ptr<const DerivationSettings> allowed_ ABSL_GUARDED_BY(gate_);
  std::unique_ptr<Part[]> parts_;
  size_t part_count_;
};

}  // namespace quarndb
