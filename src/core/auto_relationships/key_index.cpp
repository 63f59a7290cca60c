#include "core/auto_relationships/key_index.hpp"

#include <utility>

namespace quarndb {
namespace {

// file_row files (or takes out) one row in `keys`, with the values its metadata gives under the
// keys' settings.
void file_row(ShardKeys& keys, uint32_t row, const MetadataRecord* metadata, Timestamp created_at,
              bool entered) {
  const DetectionValues values = derive_detection_values(
      metadata != nullptr ? metadata->values : empty_metadata(), *keys.settings());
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
  }
}

void KeyIndex::keep_every_part(const std::shared_ptr<const DerivationSettings>& settings,
                               const VectorStorage& store) {
  for (size_t p = 0; p < part_count_; ++p) {
    Part& part = parts_[p];
    WriteLock lock(part.mutex);
    if (part.keys != nullptr &&
        (part.keys->settings() == settings || *part.keys->settings() == *settings)) {
      continue;
    }
    part.keys.reset();
    auto keys = std::make_unique<ShardKeys>(settings);
    store.read_shard(p, [&](const VectorShard::Rows& rows) {
      for (uint32_t r = 0; r < rows.size(); ++r) {
        const VectorRow& row = rows.row(r);
        file_row(*keys, r, row.metadata.get(), row.created_at, true);
      }
    });
    part.keys = std::move(keys);
  }
}

void KeyIndex::drop() {
  for (size_t p = 0; p < part_count_; ++p) {
    std::unique_ptr<ShardKeys> dropped;
    {
      WriteLock lock(parts_[p].mutex);
      dropped = std::move(parts_[p].keys);
    }
    // `dropped` is freed here, outside the lock.
  }
}

KeyIndex::AllPartsRead::AllPartsRead(KeyIndex& locked) : index(locked) {
  keys.reserve(index.part_count_);
  for (size_t p = 0; p < index.part_count_; ++p) {
    index.parts_[p].mutex.lock_shared();
    keys.push_back(index.parts_[p].keys.get());
  }
}

KeyIndex::AllPartsRead::~AllPartsRead() {
  for (size_t p = 0; p < index.part_count_; ++p) index.parts_[p].mutex.unlock_shared();
}

bool KeyIndex::AllPartsRead::kept_under(
    const std::shared_ptr<const DerivationSettings>& settings) const {
  for (const ShardKeys* part : keys) {
    if (part == nullptr) return false;
    if (part->settings() != settings && !(*part->settings() == *settings)) return false;
  }
  return true;
}

}  // namespace quarndb
