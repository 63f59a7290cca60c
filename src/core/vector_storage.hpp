// VectorStorage: every stored vector of one database, the dimension slot that fixes the length of
// every embedding, and the input rules a vector must pass to be stored.
//
//   VectorStorage store(std::make_shared<const DatabaseConfig>(DatabaseConfig::from_dimension(3)));
//   Status s = store.add_vector("a", {1.0f, 0.0f, 0.0f}, std::nullopt);
//
// Thread safety: every member may be called from any thread. An operation holds at most one lock at
// a time (the dimension slot's, or one shard's) and none when it returns. The duplicate check and
// the insertion happen under one shard write lock, so identifiers stay unique even when adds of the
// same identifier overlap.
//
// Invariants: every key equals its record's id and passed validate_vector_id; every embedding is
// non-empty, finite and as long as the dimension slot; the slot, once set, never changes; with
// auto_normalize on every embedding went through normalize_embedding before it was stored.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/sharded_map.hpp"

namespace quarndb {

class VectorStorage {
 public:
  explicit VectorStorage(std::shared_ptr<const DatabaseConfig> config);

  // add_vector checks and stores a vector; checks run in a fixed order: identifier, empty
  // embedding, non-finite values, dimension, (normalisation), duplicate identifier.
  [[nodiscard]] Status add_vector(std::string id, std::vector<float> embedding,
                                  std::optional<Metadata> metadata);

  // get_vector returns a full copy of the stored record, or nothing.
  std::optional<QuarnVector> get_vector(std::string_view id) const;
  bool vector_exists(std::string_view id) const;
  // list_vector_ids copies every identifier, in map order.
  std::vector<std::string> list_vector_ids() const;
  // remove_vector drops the record; the dimension slot and relationships are left as they are.
  bool remove_vector(std::string_view id);
  // update_metadata replaces the whole metadata map and moves updated_at; VectorNotFound otherwise.
  [[nodiscard]] Status update_metadata(std::string_view id, Metadata metadata);

  std::optional<uint64_t> dimension() const;
  uint64_t vector_count() const;

  // for_each_vector visits every record in place, shard by shard under the shard's read lock. The
  // visitor must not call back into this store's writing operations.
  template <class Visitor>
  void for_each_vector(Visitor&& visit) const {
    // Every embedding is a separate allocation: fetching the next few while the current one is
    // visited keeps a full scan close to the speed of reading one contiguous array.
    vector_map_.for_each_prefetching(
        kPrefetchAhead,
        [&](const std::string& id, const QuarnVector& vector) { visit(id, vector); },
        [](const QuarnVector& vector) {
          const char* p = reinterpret_cast<const char*>(vector.embedding.data());
          const size_t bytes = std::min<size_t>(vector.embedding.size() * sizeof(float), 4096);
          for (size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(p + offset);
        });
  }

  const DatabaseConfig& config() const { return *config_; }

 private:
  // settle_dimension checks the embedding length against the slot, setting the slot from the first
  // vector when auto_dimension allows it.
  Status settle_dimension(uint64_t length);

  static constexpr size_t kPrefetchAhead = 4;

  ShardedMap<std::string, QuarnVector> vector_map_;
  std::shared_ptr<const DatabaseConfig> config_;
  mutable std::shared_mutex dimension_mutex_;
  std::optional<uint64_t> current_dimension_;
};

}  // namespace quarndb
