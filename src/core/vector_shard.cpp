#include "core/vector_shard.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace quarndb {
namespace {

// A block holds as many rows (embedding and norm) as fit in this many bytes, at least one: large
// enough for the scan to stream, small enough that the partly filled last block of each shard
// wastes little.
constexpr size_t kBlockBytes = 64 * 1024;
// and at most this many rows: each block reserves room for its rows' records up front, and with
// short embeddings 64 KiB would hold thousands of them, so a store of a few small vectors spread
// over every shard would reserve megabytes.
constexpr size_t kMaxRowsPerBlock = 256;
// A shard's blocks lie next to each other in runs of up to this many bytes, so that the scan
// streams from one into the next. A new run keeps its slots for the shard before they are filled,
// so a run may hold at most a sixteenth of the shard's blocks beside the one being filled: a small
// store keeps nothing aside, and no store keeps more than a sixteenth of itself.
constexpr size_t kRunBytes = 256 * 1024;

}  // namespace

QuarnVector StoredVector::to_record() const {
  return QuarnVector{id(), std::vector<float>(embedding_.begin(), embedding_.end()),
                     unpack_metadata(metadata_packed()),
                     created_at(), updated_at()};
}

// The index calls these only from inside the shard's members, under the shard's lock.
size_t VectorShard::RowHash::operator()(RowSlot slot) const ABSL_NO_THREAD_SAFETY_ANALYSIS {
  return keyed(shard->row_at(slot.row).id);
}

bool VectorShard::RowEqual::operator()(RowSlot slot,
                                       std::string_view id) const ABSL_NO_THREAD_SAFETY_ANALYSIS {
  return shard->row_at(slot.row).id == id;
}

VectorShard::VectorShard(BlockArena& arena, KeyedHash hash)
    : arena_(&arena), index_(0, RowHash{this, hash}, RowEqual{this}) {}

VectorShard::~VectorShard() {
  for (Block& block : blocks_) arena_->release(block.embeddings);
}

std::optional<uint32_t> VectorShard::find_row(std::string_view id, size_t hash) const {
  auto it = index_.find(IdLookup{id, hash});
  if (it == index_.end()) return std::nullopt;
  return it->row;
}

bool VectorShard::insert_if_absent_hashed(size_t hash, VectorRow row,
                                          std::span<const float> embedding, float norm,
                                          RowChanges* changes) {
  WriteLock lock(mutex_);
  if (index_.contains(IdLookup{row.id, hash})) return false;
  // The first insertion fixes the geometry; when it fails the shard must take any length again,
  // or a later vector of another length would be copied with this one's.
  const bool first = dimension_ == 0;
  if (first) {
    dimension_ = embedding.size();
    const size_t row_bytes = (dimension_ + 1) * sizeof(float);
    rows_per_block_ = std::clamp<size_t>(kBlockBytes / row_bytes, 1, kMaxRowsPerBlock);
    block_magic_ = UINT64_MAX / rows_per_block_ + 1;
    // The arena's blocks are 64-byte aligned, and so each one's length.
    block_bytes_ = (rows_per_block_ * row_bytes + 63) / 64 * 64;
  }
  try {
    store_row(std::move(row), embedding, norm);
  } catch (...) {
    if (first) {
      dimension_ = 0;
      rows_per_block_ = 1;
      block_magic_ = 0;
      block_bytes_ = 0;
    }
    throw;
  }
  if (changes != nullptr) {
    const uint32_t r = size_ - 1;
    const VectorRow& stored = row_at(r);
    changes->push({r, true, stored.metadata, stored.created_at});
  }
  return true;
}

void VectorShard::store_row(VectorRow row, std::span<const float> embedding, float norm) {
  const uint32_t r = size_;
  const bool new_block = locate(r).first == blocks_.size();
  if (new_block) {
    const size_t run =
        std::clamp<size_t>(blocks_.size() / 16, 1, std::max<size_t>(1, kRunBytes / block_bytes_));
    const float* after = blocks_.empty() ? nullptr : blocks_.back().embeddings;
    Block block{arena_->allocate(block_bytes_, after, run), {}};
    try {
      block.rows.reserve(rows_per_block_);
      blocks_.push_back(std::move(block));
    } catch (...) {
      arena_->release(block.embeddings);
      throw;
    }
  }
  std::memcpy(embedding_at(r), embedding.data(), dimension_ * sizeof(float));
  norm_at(r) = norm;
  // The row's place was reserved with its block, so only the index can fail to grow from here; the
  // index hashes a row by the identifier it holds, so the row goes in first and comes out again
  // when the index cannot take it.
  blocks_.back().rows.push_back(std::move(row));
  ++size_;
  try {
    index_.insert(RowSlot{r});
  } catch (...) {
    blocks_.back().rows.pop_back();
    --size_;
    if (new_block) {
      arena_->release(blocks_.back().embeddings);
      blocks_.pop_back();
    }
    throw;
  }
}

// Destroying a replaced record touches memory nothing else does: its block (count, record and
// bytes), long out of the cache. Done on the spot, that miss comes on every update. So a replaced
// record waits in a short queue: its block's first line is fetched as it enters, and it is
// destroyed, mostly from the cache, when a later replacement pushes it out, after the shard's lock
// is released. No reader can see a queued record; it only lives a few updates longer.
bool VectorShard::replace_metadata_hashed(std::string_view id, size_t hash,
                                          std::shared_ptr<const MetadataRecord> metadata,
                                          Timestamp updated_at, RowChanges* changes) {
  std::shared_ptr<const MetadataRecord> released;
  WriteLock lock(mutex_);
  const std::optional<uint32_t> r = find_row(id, hash);
  if (!r) return false;
  VectorRow& row = row_at(*r);
  if (changes != nullptr) {
    // Copied before anything changes: copies only count references, and never fail.
    changes->push({*r, false, row.metadata, row.created_at});
    changes->push({*r, true, metadata, row.created_at});
  }
  std::shared_ptr<const MetadataRecord>& entering = retired_[next_retired_];
  released = std::exchange(entering, std::exchange(row.metadata, std::move(metadata)));
  row.updated_at = updated_at;
  if (const MetadataRecord* record = entering.get()) {
    // The reference count sits just before the record, its bytes just after, in one block.
    __builtin_prefetch(reinterpret_cast<const char*>(record) - 16);
  }
  next_retired_ = (next_retired_ + 1) % kRetired;

  // `released` is destroyed after `lock`, so the record is freed outside the shard's lock.
  return true;
}

bool VectorShard::erase_hashed(std::string_view id, size_t hash, RowChanges* changes) {
  WriteLock lock(mutex_);
  auto it = index_.find(IdLookup{id, hash});
  if (it == index_.end()) return false;
  const uint32_t hole = it->row;
  const uint32_t last = size_ - 1;
  if (changes != nullptr) {
    const VectorRow& leaving = row_at(hole);
    const VectorRow& moving = row_at(last);
    changes->push({hole, false, leaving.metadata, leaving.created_at});
    if (hole != last) {
      changes->push({last, false, moving.metadata, moving.created_at});
      changes->push({hole, true, moving.metadata, moving.created_at});
    }
  }
  index_.erase(it);
  if (hole != last) {
    // The last row moves into the hole: its index entry is found by its identifier before the
    // move and repointed after it (the identifier, and so the entry's hash, is unchanged).
    const auto moved_entry = index_.find(RowSlot{last});
    std::memcpy(embedding_at(hole), embedding_at(last), dimension_ * sizeof(float));
    norm_at(hole) = norm_at(last);
    row_at(hole) = std::move(row_at(last));
    moved_entry->row = hole;
  }
  blocks_.back().rows.pop_back();
  --size_;
  if (blocks_.back().rows.empty()) {
    arena_->release(blocks_.back().embeddings);
    blocks_.pop_back();
  }
  return true;
}

size_t VectorShard::size() const {
  ReadLock lock(mutex_);
  return size_;
}

}  // namespace quarndb
