// The vectors one detection run reads, as its analyzers read them: DetectionRows numbers them in
// the order the analyzers visit them and hands out their keys, identifiers and embeddings; Subject
// is the vector an analysis proposes relationships for.
//
//   store.read_all([&](std::span<const VectorShard::Rows> shards) {
//     const DetectionRows rows(store, shards, parts);  // parts: KeyIndex::read's, one per shard
//     const Subject v = rows.subject_at(0, *settings);
//     return analyzer.analyze(v, rows, config);
//   });
//
// The rows come in parts: the store's shards, in the store's order, or all of one map's vectors,
// in the map's iteration order (MapRows). Each part has its ShardKeys, so an analyzer looks its
// matches up part by part and visits them in order.
//
// Thread safety: read-only; valid while the rows it reads are (under the store's read locks, or
// while the map and its MapRows live).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/auto_relationships/detection_values.hpp"
#include "core/auto_relationships/shard_keys.hpp"
#include "core/records.hpp"
#include "core/vector_shard.hpp"
#include "core/vector_storage.hpp"

namespace quarndb {

// Position is a row's place in the order a run visits its rows. 32 bits: a set of 2^32 vectors
// would take far more than this machine class's memory; a larger set is refused with
// std::length_error rather than numbered wrongly.
using Position = uint32_t;

// VectorMap holds vectors keyed by their identifier; every key equals its vector's `id`. Its
// iteration order carries no meaning.
using VectorMap = absl::flat_hash_map<std::string, QuarnVector>;

// Subject is the vector one analysis proposes relationships for, with its values derived under the
// run's settings. Its embedding and the metadata its values view must outlive it.
struct Subject {
  std::string_view id;
  std::span<const float> embedding;
  float norm = 0.0f;  // see embedding_norm
  DetectionValues values;
  Timestamp time{};  // point_in_time_of its values
  // Its own row among the others, when it is one of them: neither visited nor counted.
  std::optional<Position> excluded;
  // Another row under its identifier (a map may hold one): visited, never proposed.
  std::optional<Position> unproposed;

  // eligible holds for a row the subject may be related to.
  bool eligible(Position at) const { return at != excluded && at != unproposed; }
};

// subject_of is `vector` as a subject, its values derived under `settings`; `unproposed` as above.
Subject subject_of(const QuarnVector& vector, const DerivationSettings& settings,
                   std::optional<Position> unproposed);

// MapRows are a map's vectors prepared to be read as DetectionRows: in the map's iteration order,
// with their kept norms (when `settings` ask for similarity), their keys as one part, and their
// positions by identifier. The map must outlive them unchanged.
class MapRows {
 public:
  MapRows(const VectorMap& vectors, std::shared_ptr<const DerivationSettings> settings);

 private:
  friend class DetectionRows;
  std::vector<const QuarnVector*> vectors_;
  std::vector<float> norms_;
  ShardKeys keys_;
  // (identifier, position), by identifier: containers that keep their content when an allocation
  // fails, like every other part of a run.
  std::vector<std::pair<std::string_view, Position>> positions_;
};

class DetectionRows {
 public:
  // The store's shards as VectorStorage::read_all hands them out, each with its keys.
  DetectionRows(const VectorStorage& store, std::span<const VectorShard::Rows> shards,
                std::span<const ShardKeys* const> keys);
  // A map's vectors.
  explicit DetectionRows(const MapRows& map);

  size_t size() const { return begins_.back(); }
  // The parts in order: part p holds the positions [part_begin(p), part_end(p)), its row r at
  // part_begin(p) + r, with its keys.
  size_t part_count() const { return keys_.size(); }
  Position part_begin(size_t p) const { return begins_[p]; }
  Position part_end(size_t p) const { return begins_[p + 1]; }
  const ShardKeys& keys(size_t p) const { return *keys_[p]; }

  // id is the identifier of the row at `at`; find the position of the row under `id`, if any.
  std::string_view id(Position at) const;
  std::optional<Position> find(std::string_view id) const;

  // visit_embeddings calls fn(Position, std::span<const float> embedding, float norm) for the rows
  // in order while fn returns true.
  template <class Fn>
  void visit_embeddings(Fn&& fn) const {
    if (map_ != nullptr) {
      for (Position at = 0; at < map_->vectors_.size(); ++at) {
        if (!fn(at, std::span<const float>(map_->vectors_[at]->embedding), map_->norms_[at])) {
          return;
        }
      }
      return;
    }
    bool going = true;
    for (size_t p = 0; going && p < shards_.size(); ++p) {
      shards_[p].for_each_block_while([&](uint32_t first, const BlockView& block) {
        const Position begin = begins_[p] + first;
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
  // part_of is the part holding `at`.
  size_t part_of(Position at) const;

  const VectorStorage* store_ = nullptr;
  std::span<const VectorShard::Rows> shards_;
  const MapRows* map_ = nullptr;
  std::vector<const ShardKeys*> keys_;
  std::vector<Position> begins_;  // one more than there are parts
};

}  // namespace quarndb
