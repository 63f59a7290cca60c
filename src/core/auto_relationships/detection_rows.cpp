#include "core/auto_relationships/detection_rows.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/cosine.hpp"

namespace quarndb {
namespace {

// check_room refuses a set of rows that Position could not number.
void check_room(size_t count) {
  if (count > std::numeric_limits<Position>::max()) {
    throw std::length_error("too many vectors for one detection run");
  }
}

}  // namespace

Subject subject_of(const QuarnVector& vector, const DerivationSettings& settings,
                   std::optional<Position> unproposed) {
  Subject subject;
  subject.id = vector.id;
  subject.embedding = vector.embedding;
  if (settings.needs.similarity) subject.norm = embedding_norm(vector.embedding);
  subject.values = derive_detection_values(vector.metadata, settings);
  subject.time = point_in_time_of(subject.values, vector.created_at);
  subject.unproposed = unproposed;
  return subject;
}

MapRows::MapRows(const VectorMap& vectors, std::shared_ptr<const DerivationSettings> settings)
    : keys_(settings) {
  check_room(vectors.size());
  vectors_.reserve(vectors.size());
  positions_.reserve(vectors.size());
  for (const auto& [id, vector] : vectors) {
    const auto at = static_cast<Position>(vectors_.size());
    vectors_.push_back(&vector);
    positions_.emplace_back(vector.id, at);
    const DetectionValues values = derive_detection_values(vector.metadata, *settings);
    keys_.add(at, values, point_in_time_of(values, vector.created_at));
  }
  std::sort(positions_.begin(), positions_.end());
  if (settings->needs.similarity) {
    norms_.reserve(vectors_.size());
    for (const QuarnVector* vector : vectors_) norms_.push_back(embedding_norm(vector->embedding));
  } else {
    norms_.assign(vectors_.size(), 0.0f);
  }
}

DetectionRows::DetectionRows(const VectorStorage& store, std::span<const VectorShard::Rows> shards,
                             std::span<const ShardKeys* const> keys)
    : store_(&store), shards_(shards), keys_(keys.begin(), keys.end()) {
  begins_.reserve(shards.size() + 1);
  size_t total = 0;
  for (const VectorShard::Rows& rows : shards) {
    begins_.push_back(static_cast<Position>(total));
    total += rows.size();
    check_room(total);
  }
  begins_.push_back(static_cast<Position>(total));
}

DetectionRows::DetectionRows(const MapRows& map)
    : map_(&map), keys_{&map.keys_}, begins_{0, static_cast<Position>(map.vectors_.size())} {}

size_t DetectionRows::part_of(Position at) const {
  return static_cast<size_t>(std::upper_bound(begins_.begin() + 1, begins_.end(), at) -
                             (begins_.begin() + 1));
}

std::string_view DetectionRows::id(Position at) const {
  if (map_ != nullptr) return map_->vectors_[at]->id;
  const size_t p = part_of(at);
  return shards_[p].row(at - begins_[p]).id;
}

std::optional<Position> DetectionRows::find(std::string_view id) const {
  if (map_ != nullptr) {
    const auto& positions = map_->positions_;
    auto it =
        std::lower_bound(positions.begin(), positions.end(), id,
                         [](const auto& entry, std::string_view key) { return entry.first < key; });
    if (it == positions.end() || it->first != id) return std::nullopt;
    return it->second;
  }
  const size_t p = store_->shard_of(id);
  const std::optional<uint32_t> row = shards_[p].find(id);
  if (!row) return std::nullopt;
  return begins_[p] + *row;
}

Subject DetectionRows::subject_at(Position at, const DerivationSettings& settings) const {
  if (map_ != nullptr) {
    Subject subject = subject_of(*map_->vectors_[at], settings, std::nullopt);
    subject.excluded = at;
    return subject;
  }
  const size_t p = part_of(at);
  const uint32_t r = at - begins_[p];
  const VectorRow& row = shards_[p].row(r);
  Subject subject;
  subject.id = row.id;
  subject.embedding = shards_[p].embedding(r);
  subject.norm = shards_[p].norm(r);
  subject.values = derive_detection_values(metadata_view(row.metadata.get()), settings);
  subject.time = point_in_time_of(subject.values, row.created_at);
  subject.excluded = at;
  return subject;
}

}  // namespace quarndb
