#include "core/auto_relationships/key_index.hpp"

#include <utility>

namespace quarndb {
namespace {

// file_row files (or takes out) one row in `keys`, with the values its metadata gives under the
// keys' settings.
void file_row(ShardKeys& keys, uint32_t row, const MetadataRecord* metadata, Timestamp created_at,
              bool entered) {
  const DetectionValues values = derive_detection_values(metadata_view(metadata), *keys.settings());
  const Timestamp time = point_in_time_of(values, created_at);
  if (entered) {
    keys.add(row, values, time);
  } else {
    keys.remove(row, values, time);
  }
}

}  // namespace

void file_rows(ShardKeys& keys, const VectorShard::Rows& rows) {
  for (uint32_t r = 0; r < rows.size(); ++r) {
    const VectorRow& row = rows.row(r);
    file_row(keys, r, row.metadata.get(), row.created_at, true);
  }
}

KeyIndex::KeyIndex(size_t shards)
    : shards_(std::make_unique<Shard[]>(shards)), shard_count_(shards) {}

void KeyIndex::file_or_drop(Shard& shard, const RowChanges& changes) {
  try {
    for (const RowChange& change : changes) {
      file_row(*shard.keys, change.row, change.metadata.get(), change.created_at, change.entered);
    }
  } catch (...) {
    // Keys half filed would send later detections to wrong rows; without them the next
    // detection indexes the shard again.
    shard.keys.reset();
    shard.kept.store(false, std::memory_order_relaxed);
  }
}

std::vector<const ShardKeys*> KeyIndex::keep_every_shard(
    const std::shared_ptr<const DerivationSettings>& settings, const VectorStorage& store) {
  std::vector<const ShardKeys*> kept;
  kept.reserve(shard_count_);
  for (size_t s = 0; s < shard_count_; ++s) {
    std::unique_ptr<ShardKeys>& keys = shards_[s].keys;
    if (keys == nullptr || !same_settings(keys->settings(), settings)) {
      keys.reset();
      auto made = std::make_unique<ShardKeys>(settings);
      store.read_shard(s, [&](const VectorShard::Rows& rows) { file_rows(*made, rows); });
      keys = std::move(made);
      shards_[s].kept.store(true, std::memory_order_release);
    }
    kept.push_back(keys.get());
  }
  return kept;
}

void KeyIndex::allow(std::shared_ptr<const DerivationSettings> settings) {
  // The only allocation, made before anything changes.
  std::vector<std::unique_ptr<ShardKeys>> dropped(shard_count_);
  {
    WriteLock gate(gate_);
    allowed_ = std::move(settings);
    for (size_t s = 0; s < shard_count_; ++s) {
      MutexLock lock(shards_[s].mutex);
      if (shards_[s].keys != nullptr && !same_settings(shards_[s].keys->settings(), allowed_)) {
        dropped[s] = std::move(shards_[s].keys);
        shards_[s].kept.store(false, std::memory_order_relaxed);
      }
    }
  }
  // `dropped` is freed here, outside the locks.
}

}  // namespace quarndb
