// VectorStorage: every stored vector of one database, the dimension slot that fixes the length of
// every embedding, and the input rules a vector must pass to be stored.
//
//   VectorStorage store(std::make_shared<const DatabaseConfig>(DatabaseConfig::from_dimension(3)));
//   Status s = store.add_vector("a", {1.0f, 0.0f, 0.0f}, std::nullopt);
//
// Thread safety: every member may be called from any thread, and none holds a lock when it returns.
// A write holds one shard's lock (within which the block arena's) or the dimension slot's; only an
// add while the slot is open holds the slot's lock around a shard's. The duplicate check and the
// insertion happen under one shard write lock, so identifiers stay unique even when adds of the
// same identifier overlap. A read holds one shard's read lock at a time, except read_all, which
// holds every shard's read lock, taken in the store's order, for the duration of its callback.
//
// Out of memory: an operation that throws std::bad_alloc leaves the store as it was, the slot
// included; a removal allocates nothing.
//
// Invariants: every identifier passed validate_vector_id and lives in the shard its hash selects;
// every embedding is non-empty, finite and as long as the dimension slot; the slot, once set, never
// changes; with auto_normalize on every embedding went through normalize_embedding before it was
// stored. The store's order (listing, visits) is shard after shard, each in its row order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/keyed_hash.hpp"
#include "core/locks.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/vector_shard.hpp"

namespace quarndb {

class VectorStorage {
 public:
  explicit VectorStorage(std::shared_ptr<const DatabaseConfig> config);

  // add_vector checks and stores a vector; checks run in a fixed order: identifier, empty
  // embedding, non-finite values, dimension, (normalisation), duplicate identifier. The writes
  // list the rows they changed in `changes` when given one (see RowChanges in vector_shard.hpp).
  Status add_vector(std::string id, std::vector<float> embedding, std::optional<Metadata> metadata,
                    RowChanges* changes = nullptr);
  // add_vector_record is add_vector with the metadata made into its stored record already (null
  // for none), so that nothing of it is allocated once the store changes, and the identifier
  // hashed already (hashed).
  Status add_vector_record(size_t hash, std::string id, std::vector<float> embedding,
                           std::shared_ptr<const MetadataRecord> metadata,
                           RowChanges* changes = nullptr);

  // HashedId is an identifier with the store's hash of it, so that an operation that hands it on
  // to several steps (the shard, the key index, detection) hashes it once.
  struct HashedId {
    std::string_view id;
    size_t hash;
  };
  HashedId hashed(std::string_view id) const { return {id, hash_(id)}; }

  // get_vector returns a full copy of the stored record, or nothing.
  std::optional<QuarnVector> get_vector(std::string_view id) const;
  // read calls fn(const StoredVector*) under the shard's read lock (nullptr when absent) and
  // returns its result.
  template <class Fn>
  auto read(std::string_view id, Fn&& fn) const {
    return read(hashed(id), std::forward<Fn>(fn));
  }
  template <class Fn>
  auto read(const HashedId& id, Fn&& fn) const {
    return shard_at(id.hash).read_hashed(id.id, id.hash, std::forward<Fn>(fn));
  }
  bool vector_exists(std::string_view id) const;
  // list_vector_ids copies every identifier, in the store's order.
  std::vector<std::string> list_vector_ids() const;
  // remove_vector drops the record; the dimension slot and relationships are left as they are.
  bool remove_vector(std::string_view id, RowChanges* changes = nullptr);
  // update_metadata replaces the whole metadata map and moves updated_at; VectorNotFound otherwise.
  Status update_metadata(std::string_view id, Metadata metadata, RowChanges* changes = nullptr);
  // update_metadata_record is update_metadata with the metadata made into its stored record
  // already (null for none) and the identifier hashed already (hashed).
  Status update_metadata_record(const HashedId& id, std::shared_ptr<const MetadataRecord> metadata,
                                RowChanges* changes = nullptr);

  std::optional<uint64_t> dimension() const;
  uint64_t vector_count() const;

  // for_each_vector calls visit(const StoredVector&) for every vector in the store's order, shard
  // by shard under the shard's read lock. The visitor must not call back into this store's writing
  // operations.
  template <class Visitor>
  void for_each_vector(Visitor&& visit) const {
    for (const auto& shard : shards_) shard->for_each(visit);
  }

  // for_each_block calls fn(const BlockView&) for every block of rows in the store's order, under
  // the block's shard read lock.
  template <class Fn>
  void for_each_block(Fn&& fn) const {
    for (const auto& shard : shards_) shard->for_each_block(fn);
  }

  // shard_count is how many shards the store has; shard_of the shard that holds `id` when the
  // store holds it. The store's order is shard 0's rows in their order, then shard 1's, and so on.
  size_t shard_count() const { return shards_.size(); }
  size_t shard_of(std::string_view id) const { return shard_index(hash_(id)); }
  size_t shard_of(const HashedId& id) const { return shard_index(id.hash); }
  // read_shard calls fn(const VectorShard::Rows&) with one shard's rows under its read lock.
  template <class Fn>
  auto read_shard(size_t shard, Fn&& fn) const {
    return shards_[shard]->read_rows(std::forward<Fn>(fn));
  }
  // read_all calls fn(std::span<const VectorShard::Rows>), every shard's rows in the store's
  // order, under every shard's read lock, so that nothing changes while fn reads any of them.
  template <class Fn>
  auto read_all(Fn&& fn) const {
    const AllShardsRead locked(*this);
    return fn(std::span<const VectorShard::Rows>(locked.rows));
  }

  const DatabaseConfig& config() const { return *config_; }

 private:
  // check_dimension compares an embedding's length with the slot's.
  static Status check_dimension(uint64_t slot, uint64_t length);
  // insert normalises the embedding when asked to and stores the vector unless the identifier is
  // taken; an insertion that throws std::bad_alloc stores nothing.
  Status insert(size_t hash, const std::string& id, std::vector<float> embedding,
                std::shared_ptr<const MetadataRecord> metadata, RowChanges* changes);

  // The high bits of the store's hash pick the shard; the shards' indexes hash with the same key,
  // so a read, a removal and a metadata replacement hand the hash along instead of hashing again
  // (an add hashes in the shard too). Within a shard the index's buckets come from the low bits,
  // which the shard choice leaves uniform.
  size_t shard_index(size_t hash) const { return (hash >> 32) & (shards_.size() - 1); }
  const VectorShard& shard_at(size_t hash) const { return *shards_[shard_index(hash)]; }
  VectorShard& shard_at(size_t hash) { return *shards_[shard_index(hash)]; }

  // AllShardsRead holds every shard's read lock, taken in the store's order, for its lifetime.
  // The checker follows no lock taken in a loop, so it is told to skip these two.
  struct AllShardsRead {
    explicit AllShardsRead(const VectorStorage& store) ABSL_NO_THREAD_SAFETY_ANALYSIS;
    ~AllShardsRead() ABSL_NO_THREAD_SAFETY_ANALYSIS;
    AllShardsRead(const AllShardsRead&) = delete;
    AllShardsRead& operator=(const AllShardsRead&) = delete;
    const VectorStorage& store;
    std::vector<VectorShard::Rows> rows;
  };

  KeyedHash hash_;
  // The arena outlives the shards, which hand their blocks back to it when they go.
  BlockArena arena_;
  std::vector<std::unique_ptr<VectorShard>> shards_;
  // count_ follows every insertion and removal, so the count logged after each add costs one load
  // instead of a visit to every shard's lock.
  std::atomic<uint64_t> count_ = 0;
  std::shared_ptr<const DatabaseConfig> config_;
  // settled_dimension reads the slot without its lock once it is set: from then on it never
  // changes, and every add and read asks for it. The flag's acquire pairs with the release that
  // set it after the last write under the lock; the checker cannot see that ordering, so it is
  // told to skip this one reader.
  std::optional<uint64_t> settled_dimension() const ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (!dimension_settled_.load(std::memory_order_acquire)) return std::nullopt;
    return current_dimension_;
  }

  mutable SharedMutex dimension_mutex_;
  // Written only under dimension_mutex_; read under it, or without it once settled.
  std::optional<uint64_t> current_dimension_ ABSL_GUARDED_BY(dimension_mutex_);
  // Set, with release, once current_dimension_ holds its final value.
  std::atomic<bool> dimension_settled_;
};

}  // namespace quarndb
