// VectorShard: one shard of the vector store. Its rows are numbered densely from 0 and kept in
// blocks of a fixed number of rows; each block's embeddings and their norms sit together in one
// slot of the store's BlockArena, the rows' other fields in the block's vector. A hash index maps
// an identifier to its row number; a removal moves the last row into the hole, so rows stay dense.
//
//   BlockArena arena;
//   VectorShard shard(arena);
//   shard.insert_if_absent(std::move(row), embedding, embedding_norm(embedding));
//   shard.for_each([](const StoredVector& v) { use(v.id(), v.embedding(), v.norm()); });
//
// tests/cpp/vector_shard_test.cpp shows the use.
//
// Thread safety: every member may be called from any thread; each takes the shard's reader-writer
// lock for its whole duration, and callbacks run under it (they must not call back into the
// shard). A StoredVector is a view valid only inside the callback it was handed to. The shard's
// lock is held while it calls the arena, and around nothing else.
//
// Invariants: rows [0, size) are filled and the index holds exactly their numbers; every embedding
// is `dimension` floats long, fixed by the first insertion; the iteration order is the row order.
// Memory grows one block at a time and the last block is released once empty, so at most one
// block is partly filled. A write that is handed a RowChanges lists in it every row that took or
// gave up a row number, so a caller can keep an index of its own over the rows.
//
// Out of memory: an insertion that throws std::bad_alloc leaves the shard as it was, an empty
// shard's open length included; a removal and a metadata replacement allocate nothing (the arena
// takes blocks back without allocating), so they cannot fail.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/block_arena.hpp"
#include "core/flat_map.hpp"
#include "core/keyed_hash.hpp"
#include "core/locks.hpp"
#include "core/metadata_record.hpp"
#include "core/records.hpp"

namespace quarndb {

// VectorRow is everything stored of a vector except its embedding.
struct VectorRow {
  std::string id;
  // Null means empty metadata.
  std::shared_ptr<const MetadataRecord> metadata;
  Timestamp created_at;
  Timestamp updated_at;
};

// BlockView is one block of a shard's rows as a scan reads it: row i's embedding starts at
// embeddings + i * dimension, and norms[i] is its kept norm (embedding_norm in core/cosine.hpp:
// the square root of its squared norm under the similarity kernel, negative for an embedding of
// extreme magnitude), computed once when the vector was stored.
struct BlockView {
  std::span<const VectorRow> rows;
  const float* embeddings;
  const float* norms;
  size_t dimension;
  // The embeddings of the shard's next block, null for its last.
  const float* next_embeddings = nullptr;
};

// StoredVector is a read-only view of one stored vector.
class StoredVector {
 public:
  StoredVector(const VectorRow& row, std::span<const float> embedding, float norm)
      : row_(&row), embedding_(embedding), norm_(norm) {}

  const std::string& id() const { return row_->id; }
  std::span<const float> embedding() const { return embedding_; }
  // norm is the embedding's kept norm (see embedding_norm), computed when it was stored.
  float norm() const { return norm_; }
  // metadata_packed reads the metadata in place.
  PackedObject metadata_packed() const { return metadata_view(row_->metadata.get()); }
  // metadata_record is the stored version of the metadata, null when it is empty.
  const std::shared_ptr<const MetadataRecord>& metadata_record() const { return row_->metadata; }
  Timestamp created_at() const { return row_->created_at; }
  Timestamp updated_at() const { return row_->updated_at; }

  // to_record copies the whole vector.
  QuarnVector to_record() const;

 private:
  const VectorRow* row_;
  std::span<const float> embedding_;
  float norm_;
};

// RowChange is one row taking or giving up a row number, as a write reports it: the row number,
// and the row's metadata and creation time, shared with the store.
struct RowChange {
  uint32_t row = 0;
  bool entered = false;
  std::shared_ptr<const MetadataRecord> metadata;
  Timestamp created_at{};
};

// RowChanges lists, in order, what one write did to a shard's row numbers: an insertion enters its
// row; a metadata replacement leaves the row with its old metadata and enters it with the new; a
// removal leaves the row and, when the last row moves into the hole, leaves that one at its old
// number and enters it at the new. A store keeps no index of its own over what rows hold; a
// caller that does follows the rows through these lists.
class RowChanges {
 public:
  void push(RowChange change) { changes_[count_++] = std::move(change); }
  const RowChange* begin() const { return changes_.data(); }
  const RowChange* end() const { return changes_.data() + count_; }
  size_t size() const { return count_; }

 private:
  std::array<RowChange, 3> changes_;
  size_t count_ = 0;
};

class VectorShard {
 public:
  // Rows is the shard's rows, read by row number. One is valid only while the shard's lock is held
  // shared (see read_rows, VectorStorage::read_all); the checker cannot follow it there, so its
  // members are not checked.
  class Rows {
   public:
    uint32_t size() const ABSL_NO_THREAD_SAFETY_ANALYSIS { return shard_->size_; }
    const VectorRow& row(uint32_t r) const ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return shard_->row_at(r);
    }
    // norm is the row's kept norm; embedding the row's embedding.
    float norm(uint32_t r) const ABSL_NO_THREAD_SAFETY_ANALYSIS { return shard_->norm_at(r); }
    std::span<const float> embedding(uint32_t r) const ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return {shard_->embedding_at(r), shard_->dimension_};
    }
    // for_each_block_while calls fn(uint32_t first_row, const BlockView&) for the blocks in row
    // order while fn returns true.
    template <class Fn>
    void for_each_block_while(Fn&& fn) const ABSL_NO_THREAD_SAFETY_ANALYSIS {
      uint32_t first = 0;
      for (const Block& block : shard_->blocks_) {
        const BlockView view{block.rows, block.embeddings,
                             block.embeddings + shard_->rows_per_block_ * shard_->dimension_,
                             shard_->dimension_};
        if (!fn(first, view)) return;
        first += static_cast<uint32_t>(block.rows.size());
      }
    }
    // find_hashed is the row number of `id`, whose hash_of is `hash`; nothing when the shard does
    // not hold it.
    std::optional<uint32_t> find_hashed(std::string_view id,
                                        size_t hash) const ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return shard_->find_row(id, hash);
    }

   private:
    friend class VectorShard;
    explicit Rows(const VectorShard& shard) : shard_(&shard) {}
    const VectorShard* shard_;
  };

  // The shard takes its blocks from `arena`, which must outlive it. Its index hashes identifiers
  // with `hash`, so that a store which hashed an identifier to pick the shard can hand that hash
  // on (the *_hashed members) instead of hashing it again.
  explicit VectorShard(BlockArena& arena, KeyedHash hash = KeyedHash());
  ~VectorShard();
  VectorShard(const VectorShard&) = delete;
  VectorShard& operator=(const VectorShard&) = delete;

  // insert_if_absent stores the row with its embedding (as long as every other embedding of the
  // shard) and that embedding's norm unless the identifier is present; returns whether it stored
  // it. The writes below list what they changed in `changes` when given one (see RowChanges).
  bool insert_if_absent(VectorRow row, std::span<const float> embedding, float norm,
                        RowChanges* changes = nullptr) {
    const size_t hash = hash_of(row.id);
    return insert_if_absent_hashed(hash, std::move(row), embedding, norm, changes);
  }
  // insert_if_absent_hashed is insert_if_absent for an identifier whose hash_of is known.
  bool insert_if_absent_hashed(size_t hash, VectorRow row, std::span<const float> embedding,
                               float norm, RowChanges* changes = nullptr);

  // read_hashed calls fn(const StoredVector*) for `id`, whose hash_of is `hash`, under the read
  // lock; nullptr when absent.
  template <class Fn>
  auto read_hashed(std::string_view id, size_t hash, Fn&& fn) const {
    ReadLock lock(mutex_);
    const std::optional<uint32_t> row = find_row(id, hash);
    if (!row) return fn(static_cast<const StoredVector*>(nullptr));
    const auto [block, at] = locate(*row);
    const Block& b = blocks_[block];
    const StoredVector view(b.rows[at], {b.embeddings + at * dimension_, dimension_},
                            b.embeddings[rows_per_block_ * dimension_ + at]);
    return fn(&view);
  }

  // replace_metadata swaps the row's metadata and moves its updated_at; false when absent.
  bool replace_metadata(std::string_view id, std::shared_ptr<const MetadataRecord> metadata,
                        Timestamp updated_at) {
    return replace_metadata_hashed(id, hash_of(id), std::move(metadata), updated_at);
  }
  bool replace_metadata_hashed(std::string_view id, size_t hash,
                               std::shared_ptr<const MetadataRecord> metadata, Timestamp updated_at,
                               RowChanges* changes = nullptr);

  bool erase_hashed(std::string_view id, size_t hash, RowChanges* changes = nullptr);

  // hash_of is the hash the index files `id` under. The hash function is fixed at construction,
  // so it is read without the lock.
  size_t hash_of(std::string_view id) const ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return index_.hash_function()(id);
  }
  size_t size() const;

  // for_each calls fn(const StoredVector&) for every row in row order. The rows are walked block
  // by block (no division per row), and the metadata records of the rows a few places ahead are
  // fetched while a row is visited: they live apart, and visitors that copy a row's record touch
  // its reference count.
  template <class Fn>
  void for_each(Fn&& fn) const {
    ReadLock lock(mutex_);
    constexpr size_t kAhead = 8;
    for (const Block& block : blocks_) {
      const size_t count = block.rows.size();
      const float* norms = block.embeddings + rows_per_block_ * dimension_;
      for (size_t i = 0; i < count; ++i) {
        if (i + kAhead < count) {
          if (const MetadataRecord* ahead = block.rows[i + kAhead].metadata.get()) {
            __builtin_prefetch(ahead);
          }
        }
        const StoredVector view(block.rows[i], {block.embeddings + i * dimension_, dimension_},
                                norms[i]);
        fn(view);
      }
    }
  }

  // read_rows calls fn(const Rows&) under the read lock.
  template <class Fn>
  auto read_rows(Fn&& fn) const {
    ReadLock lock(mutex_);
    return fn(Rows(*this));
  }
  // lock_shared and unlock_shared hold the read lock across a caller's scope, for a caller that
  // reads several shards at once through rows() (VectorStorage::read_all).
  void lock_shared() const ABSL_SHARED_LOCK_FUNCTION(mutex_) { mutex_.lock_shared(); }
  void unlock_shared() const ABSL_UNLOCK_FUNCTION(mutex_) { mutex_.unlock_shared(); }
  Rows rows() const ABSL_SHARED_LOCKS_REQUIRED(mutex_) { return Rows(*this); }

  // for_each_block calls fn(const BlockView&) for every block in row order. Each view names the
  // next block's embeddings, so that a scan can fetch them ahead across the gap between blocks.
  template <class Fn>
  void for_each_block(Fn&& fn) const {
    ReadLock lock(mutex_);
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const Block& block = blocks_[b];
      fn(BlockView{block.rows, block.embeddings, block.embeddings + rows_per_block_ * dimension_,
                   dimension_, b + 1 < blocks_.size() ? blocks_[b + 1].embeddings : nullptr});
    }
  }

 private:
  struct Block {
    // rows_per_block embeddings, then rows_per_block norms, in one block of the arena.
    float* embeddings;
    std::vector<VectorRow> rows;  // capacity rows_per_block, never exceeded
  };
  // The index holds row numbers and hashes a row by its identifier, so each entry costs four
  // bytes; lookups by identifier go through the transparent overloads. The index calls them under
  // the lock its caller holds, which the checker cannot follow into the index (vector_shard.cpp).
  // An entry's row number is mutable: when a removal moves the last row into the hole, the moved
  // row's entry is repointed in place (its identifier, and so its hash, stays the same), so a
  // removal never inserts into the index and never allocates.
  struct RowSlot {
    mutable uint32_t row;
  };
  // IdLookup is an identifier whose hash is known.
  struct IdLookup {
    std::string_view id;
    size_t hash;
  };
  struct RowHash {
    using is_transparent = void;
    using is_avalanching = void;
    const VectorShard* shard;
    KeyedHash keyed;
    size_t operator()(RowSlot slot) const;
    size_t operator()(std::string_view id) const { return keyed(id); }
    size_t operator()(const IdLookup& lookup) const { return lookup.hash; }
  };
  struct RowEqual {
    using is_transparent = void;
    const VectorShard* shard;
    bool operator()(RowSlot a, RowSlot b) const { return a.row == b.row; }
    bool operator()(RowSlot slot, std::string_view id) const;
    bool operator()(std::string_view id, RowSlot slot) const { return (*this)(slot, id); }
    bool operator()(RowSlot slot, const IdLookup& lookup) const { return (*this)(slot, lookup.id); }
    bool operator()(const IdLookup& lookup, RowSlot slot) const { return (*this)(slot, lookup.id); }
  };

  std::optional<uint32_t> find_row(std::string_view id, size_t hash) const
      ABSL_SHARED_LOCKS_REQUIRED(mutex_);
  // store_row puts a new row after the last one, taking a block for it when the last is full; it
  // throws std::bad_alloc with the rows, blocks and index as they were.
  void store_row(VectorRow row, std::span<const float> embedding, float norm)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // locate gives a row's block and its place in the block. The rows per block are rarely a power
  // of two, and two hardware divisions cost as much as the rest of a lookup: for every 32-bit r,
  // r / d is the high half of ceil(2^64 / d) * r, and r % d the high half of the low half times d
  // (Lemire, Kaser and Kurz, "Faster remainder by direct computation").
  std::pair<uint32_t, uint32_t> locate(uint32_t r) const ABSL_SHARED_LOCKS_REQUIRED(mutex_) {
    if (rows_per_block_ == 1) return {r, 0};
    __extension__ using Wide = unsigned __int128;
    const uint64_t fraction = block_magic_ * r;
    return {static_cast<uint32_t>((static_cast<Wide>(block_magic_) * r) >> 64),
            static_cast<uint32_t>((static_cast<Wide>(fraction) * rows_per_block_) >> 64)};
  }
  const VectorRow& row_at(uint32_t r) const ABSL_SHARED_LOCKS_REQUIRED(mutex_) {
    const auto [block, at] = locate(r);
    return blocks_[block].rows[at];
  }
  VectorRow& row_at(uint32_t r) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    const auto [block, at] = locate(r);
    return blocks_[block].rows[at];
  }
  float* embedding_at(uint32_t r) const ABSL_SHARED_LOCKS_REQUIRED(mutex_) {
    const auto [block, at] = locate(r);
    return blocks_[block].embeddings + at * dimension_;
  }
  float& norm_at(uint32_t r) const ABSL_SHARED_LOCKS_REQUIRED(mutex_) {
    const auto [block, at] = locate(r);
    return blocks_[block].embeddings[rows_per_block_ * dimension_ + at];
  }

  mutable SharedMutex mutex_;
  BlockArena* arena_;
  // Set by the first insertion, with the block geometry.
  size_t dimension_ ABSL_GUARDED_BY(mutex_) = 0;
  size_t rows_per_block_ ABSL_GUARDED_BY(mutex_) = 1;
  uint64_t block_magic_ ABSL_GUARDED_BY(mutex_) = 0;  // ceil(2^64 / rows_per_block_), for locate
  size_t block_bytes_ ABSL_GUARDED_BY(mutex_) = 0;
  uint32_t size_ ABSL_GUARDED_BY(mutex_) = 0;
  // The metadata records replaced last, each destroyed kRetired replacements after it left its row
  // (see replace_metadata_hashed); next_retired_ is the oldest.
  static constexpr size_t kRetired = 4;
  std::array<std::shared_ptr<const MetadataRecord>, kRetired> retired_ ABSL_GUARDED_BY(mutex_);
  size_t next_retired_ ABSL_GUARDED_BY(mutex_) = 0;
  std::vector<Block> blocks_ ABSL_GUARDED_BY(mutex_);
  FlatSet<RowSlot, RowHash, RowEqual> index_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace quarndb
