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

KeyIndex::KeyIndex(size_t parts) : parts_(std::make_unique<Part[]>(parts)), part_count_(parts) {}

void KeyIndex::file_or_drop(Part& part, const RowChanges& changes) {
  try {
    for (const RowChange& change : changes) {
      file_row(*part.keys, change.row, change.metadata.get(), change.created_at, change.entered);
    }
  } catch (...) {
    // Keys half filed would send later detections to wrong rows; without them the next
    // detection indexes the shard again.
    part.keys.reset();
    part.kept.store(false, std::memory_order_relaxed);
  }
}

std::vector<const ShardKeys*> KeyIndex::keep_every_part(
    const std::shared_ptr<const DerivationSettings>& settings, const VectorStorage& store) {
  std::vector<const ShardKeys*> kept;
  kept.reserve(part_count_);
  for (size_t p = 0; p < part_count_; ++p) {
    std::unique_ptr<ShardKeys>& keys = parts_[p].keys;
    if (keys == nullptr || !same_settings(keys->settings(), settings)) {
      keys.reset();
      auto made = std::make_unique<ShardKeys>(settings);
      store.read_shard(p, [&](const VectorShard::Rows& rows) {
        for (uint32_t r = 0; r < rows.size(); ++r) {
          const VectorRow& row = rows.row(r);
          file_row(*made, r, row.metadata.get(), row.created_at, true);
        }
      });
      keys = std::move(made);
      parts_[p].kept.store(true, std::memory_order_release);
    }
    kept.push_back(keys.get());
  }
  return kept;
}

void KeyIndex::allow(std::shared_ptr<const DerivationSettings> settings) {
  // The only allocation, made before anything changes.
  std::vector<std::unique_ptr<ShardKeys>> dropped(part_count_);
  {
    WriteLock gate(gate_);
    allowed_ = std::move(settings);
    for (size_t p = 0; p < part_count_; ++p) {
      MutexLock lock(parts_[p].mutex);
      if (parts_[p].keys != nullptr && !same_settings(parts_[p].keys->settings(), allowed_)) {
        dropped[p] = std::move(parts_[p].keys);
        parts_[p].kept.store(false, std::memory_order_relaxed);
      }
    }
  }
  // `dropped` is freed here, outside the locks.
}

}  // namespace quarndb
