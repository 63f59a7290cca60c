#include "core/auto_relationships/detection_rows.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace quarndb {

DetectionRows::DetectionRows(std::span<const VectorShard::Rows> shards,
                             std::span<const ShardKeys* const> keys, Locate locate)
    : shards_(shards), keys_(keys.begin(), keys.end()), locate_(std::move(locate)) {
  begins_.reserve(shards.size() + 1);
  size_t total = 0;
  for (const VectorShard::Rows& rows : shards) {
    begins_.push_back(static_cast<Position>(total));
    total += rows.size();
    // Refuse a set of rows that Position could not number.
    if (total > std::numeric_limits<Position>::max()) {
      throw std::length_error("too many vectors for one detection run");
    }
  }
  begins_.push_back(static_cast<Position>(total));
}

size_t DetectionRows::shard_holding(Position at) const {
  return static_cast<size_t>(std::upper_bound(begins_.begin() + 1, begins_.end(), at) -
                             (begins_.begin() + 1));
}

std::string_view DetectionRows::id(Position at) const {
  const size_t s = shard_holding(at);
  return shards_[s].row(at - begins_[s]).id;
}

std::optional<Position> DetectionRows::find(std::string_view id) const {
  const std::optional<Located> where = locate_(id);
  if (!where) return std::nullopt;
  return find_at(id, *where);
}

std::optional<Position> DetectionRows::find_at(std::string_view id, Located where) const {
  const std::optional<uint32_t> row = shards_[where.shard].find_hashed(id, where.hash);
  if (!row) return std::nullopt;
  return begins_[where.shard] + *row;
}

Subject DetectionRows::subject_at(Position at, const DerivationSettings& settings) const {
  const size_t s = shard_holding(at);
  const uint32_t r = at - begins_[s];
  const VectorRow& row = shards_[s].row(r);
  Subject subject;
  subject.id = row.id;
  subject.embedding = shards_[s].embedding(r);
  subject.norm = shards_[s].norm(r);
  subject.values = derive_detection_values(metadata_view(row.metadata.get()), settings);
  subject.time = point_in_time_of(subject.values, row.created_at);
  subject.excluded = at;
  return subject;
}

}  // namespace quarndb
