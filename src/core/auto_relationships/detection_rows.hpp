// The vectors one detection run reads, as its analyzers read them: DetectionRows numbers them in
// the order the analyzers visit them and hands out their keys, identifiers and embeddings; Subject
// is the vector an analysis proposes relationships for.
//
//   store.read_all([&](std::span<const VectorShard::Rows> shards) {
//     const DetectionRows rows(shards, shard_keys, [&](std::string_view key) {
//       const VectorStorage::HashedId hashed = store.hashed(key);
//       return DetectionRows::Located{store.shard_of(hashed), hashed.hash};
//     });
//     const Subject v = rows.subject_at(0, *settings);  // shard_keys: KeyIndex::read's
//     return analyzer.analyze(v, rows, config);
//   });
//
// The rows come in the shards of a store, in the store's order (or of a caller's map laid out
// the same way, MapRows). Each shard has its ShardKeys, so an analyzer looks its matches up shard
// by shard and visits them in order.
//
// Thread safety: read-only; valid while the rows it reads are (under the store's read locks, or
// while the MapRows lives).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/auto_relationships/detection_values.hpp"
#include "core/auto_relationships/shard_keys.hpp"
#include "core/records.hpp"
#include "core/vector_shard.hpp"

namespace quarndb {

// Position is a row's place in the order a run visits its rows. 32 bits: a set of 2^32 vectors
// would take far more than this machine class's memory; a larger set is refused with
// std::length_error rather than numbered wrongly.
using Position = uint32_t;

// Subject is the vector one analysis proposes relationships for, with its values derived under the
// run's settings. Its embedding and the metadata its values view must outlive it.
struct Subject {
  std::string_view id;
  std::span<const float> embedding;
  float norm = 0.0f;  // see embedding_norm
  DetectionValues values;
  Timestamp time{};  // point_in_time_of its values
  // Its own row: neither visited nor counted.
  std::optional<Position> excluded;
  // Another row under its identifier (a caller's map may hold one): visited, never proposed.
  std::optional<Position> unproposed;

  // eligible holds for a row the subject may be related to.
  bool eligible(Position at) const { return at != excluded && at != unproposed; }
};

class DetectionRows {
 public:
  // Located is where an identifier would be held: its shard, and the shard's hash of it.
  struct Located {
    size_t shard;
    size_t hash;
  };
  // Locate locates an identifier (nothing when no shard would hold it).
  using Locate = std::function<std::optional<Located>(std::string_view)>;

  // The shards as VectorStorage::read_all hands them out, each with its keys.
  DetectionRows(std::span<const VectorShard::Rows> shards, std::span<const ShardKeys* const> keys,
                Locate locate);

  size_t size() const { return begins_.back(); }
  // The shards in order: shard s holds the positions [shard_begin(s), shard_end(s)), its row r at
  // shard_begin(s) + r, with its keys.
  size_t shard_count() const { return keys_.size(); }
  Position shard_begin(size_t s) const { return begins_[s]; }
  Position shard_end(size_t s) const { return begins_[s + 1]; }
  const ShardKeys& keys(size_t s) const { return *keys_[s]; }

  // id is the identifier of the row at `at`; find the position of the row under `id`, if any;
  // find_at is find for an identifier located already.
  std::string_view id(Position at) const;
  std::optional<Position> find(std::string_view id) const;
  std::optional<Position> find_at(std::string_view id, Located where) const;

  // visit_embeddings calls fn(Position, std::span<const float> embedding, float norm) for the rows
  // in order while fn returns true.
  template <class Fn>
  void visit_embeddings(Fn&& fn) const {
    bool going = true;
    for (size_t s = 0; going && s < shards_.size(); ++s) {
      shards_[s].for_each_block_while([&](uint32_t first, const BlockView& block) {
        const Position begin = begins_[s] + first;
        for (size_t i = 0; going && i < block.rows.size(); ++i) {
          going =
              fn(static_cast<Position>(begin + i),
                 std::span<const float>(block.embeddings + i * block.dimension, block.dimension),
                 block.norms[i]);
        }
        return going;
      });
    }
  }

  // subject_at is the row at `at` as the subject of an analysis against every other row, its
  // values derived under `settings`.
  Subject subject_at(Position at, const DerivationSettings& settings) const;

 private:
  // shard_holding is the shard holding `at`.
  size_t shard_holding(Position at) const;

  std::span<const VectorShard::Rows> shards_;
  std::vector<const ShardKeys*> keys_;
  Locate locate_;
  std::vector<Position> begins_;  // one more than there are shards
};

}  // namespace quarndb
