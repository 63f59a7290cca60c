// MapRows: a caller's map of vectors laid out as the store lays out its rows, in shards, each
// with its keys, so that detection over a map runs the one path it runs over the store.
//
//   const MapRows map(others, settings, &vector);
//   analyzer.analyze(map.subject(), map.rows(), config);
//
// The map's vectors are copied into shards of their own, one for each embedding length in the
// order the map first shows it (a map may mix lengths; the store never does), each in the map's
// iteration order, with their creation times; the subject, when there is one, goes into a shard
// of its own after them, so that the map may hold another vector under its identifier.
//
// Thread safety: read-only once built; the map must outlive it unchanged.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/auto_relationships/detection_rows.hpp"
#include "core/auto_relationships/shard_keys.hpp"
#include "core/block_arena.hpp"
#include "core/records.hpp"
#include "core/vector_shard.hpp"

namespace quarndb {

// VectorMap holds vectors keyed by their identifier; every key equals its vector's `id`. Its
// iteration order carries no meaning.
using VectorMap = absl::flat_hash_map<std::string, QuarnVector>;

class MapRows {
 public:
  // `vectors`, and `subject` apart from them when given, keyed under `settings`.
  MapRows(const VectorMap& vectors, std::shared_ptr<const DerivationSettings> settings,
          const QuarnVector* subject = nullptr);

  const DetectionRows& rows() const { return *rows_; }
  // subject is the subject given, against every vector of the map: its own row left out, a row of
  // the map under its identifier never proposed.
  Subject subject() const;

 private:
  // One shard of rows of one embedding length, with its own arena (an arena serves blocks of one
  // size) and its keys.
  struct Shard {
    explicit Shard(std::shared_ptr<const DerivationSettings> settings, size_t length)
        : shard(arena), keys(std::move(settings)), dimension(length) {}
    BlockArena arena;
    VectorShard shard;
    ShardKeys keys;
    size_t dimension;
  };

  // add stores `vector` in the last shard of its length (a new one when `apart` or none is yet).
  void add(const QuarnVector& vector, bool apart);
  std::optional<DetectionRows::Located> locate(std::string_view id) const;

  const VectorMap& vectors_;
  std::shared_ptr<const DerivationSettings> settings_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<VectorShard::Rows> read_;
  std::vector<const ShardKeys*> keys_;
  std::optional<DetectionRows> rows_;
  std::optional<Position> subject_;
};

}  // namespace quarndb
