#include "core/vector_storage.hpp"

#include <cmath>
#include <thread>

#include "core/cosine.hpp"
#include "core/logging/log.hpp"
#include "core/logging/log_targets.hpp"
#include "core/packed_metadata.hpp"
#include "core/validation.hpp"

namespace quarndb {
namespace {
using logging::Level;

// shard_count is the smallest power of two at least four times the logical processor count (four
// when unknown), computed once per process.
size_t shard_count() {
  static const size_t count = [] {
    const size_t processors = std::thread::hardware_concurrency();
    if (processors == 0) return size_t{4};
    size_t n = 1;
    while (n < 4 * processors) n <<= 1;
    return n;
  }();
  return count;
}
}  // namespace

VectorStorage::VectorStorage(std::shared_ptr<const DatabaseConfig> config)
    : config_(std::move(config)),
      current_dimension_(config_->dimension),
      dimension_settled_(current_dimension_.has_value()) {
  const size_t shards = quarndb::shard_count();
  shards_.reserve(shards);
  for (size_t i = 0; i < shards; ++i)
    shards_.push_back(std::make_unique<VectorShard>(arena_, hash_));
}

Status VectorStorage::check_dimension(uint64_t slot, uint64_t length) {
  if (slot != length) {
    return std::unexpected(CoreError::validation(ValidationError::dimension_mismatch(slot, length)));
  }
  return {};
}

Status VectorStorage::add_vector(std::string id, std::vector<float> embedding,
                                 std::optional<Metadata> metadata, RowChanges* changes) {
  const size_t hash = hash_(id);
  return add_vector_record(hash, std::move(id), std::move(embedding),
                           metadata ? stored_record(*metadata) : nullptr, changes);
}

Status VectorStorage::add_vector_record(size_t hash, std::string id, std::vector<float> embedding,
                                        std::shared_ptr<const MetadataRecord> metadata,
                                        RowChanges* changes) {
  if (auto error = validate_vector_id(id)) {
    return std::unexpected(CoreError::validation(std::move(*error)));
  }
  if (auto error = validate_embedding(embedding)) {
    return std::unexpected(CoreError::validation(std::move(*error)));
  }
  const uint64_t length = embedding.size();
  if (const std::optional<uint64_t> settled = settled_dimension()) {
    QDB_TRY(check_dimension(*settled, length));
    QDB_TRY(insert(hash, id, std::move(embedding), std::move(metadata), changes));
  } else {
    // The first vector settles an open slot only once it is stored, so that an add that fails (out
    // of memory too) leaves the slot open; the write lock also covers the comparison, so that two
    // first adds of different lengths cannot both be stored.
    WriteLock lock(dimension_mutex_);
    if (current_dimension_) {
      QDB_TRY(check_dimension(*current_dimension_, length));
      QDB_TRY(insert(hash, id, std::move(embedding), std::move(metadata), changes));
    } else {
      if (!config_->auto_dimension) {
        return std::unexpected(
            CoreError::invalid_parameter("dimension", "not set and auto-detection disabled"));
      }
      QDB_TRY(insert(hash, id, std::move(embedding), std::move(metadata), changes));
      current_dimension_ = length;
      dimension_settled_.store(true, std::memory_order_release);
      QDB_LOG(Level::Info, logging::kStorageTarget, "Auto-detected dimension: {}", length);
    }
  }
  QDB_LOG(Level::Debug, logging::kStorageTarget, "Added vector with ID: {}", id);
  return {};
}

Status VectorStorage::insert(size_t hash, const std::string& id, std::vector<float> embedding,
                             std::shared_ptr<const MetadataRecord> metadata, RowChanges* changes) {
  if (config_->auto_normalize) normalize_embedding(embedding);
  VectorRow row;
  row.id = id;
  row.metadata = std::move(metadata);
  row.created_at = now();
  row.updated_at = row.created_at;
  const float norm = embedding_norm(embedding);
  // The duplicate check and the insertion are one step under the shard's write lock.
  if (!shard_at(hash).insert_if_absent_hashed(hash, std::move(row), embedding, norm, changes)) {
    return std::unexpected(CoreError::invalid_parameter(
        "vector_id", fmt::format("Vector with ID '{}' already exists", id)));
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

std::optional<QuarnVector> VectorStorage::get_vector(std::string_view id) const {
  return read(id, [](const StoredVector* v) -> std::optional<QuarnVector> {
    if (v == nullptr) return std::nullopt;
    return v->to_record();
  });
}

bool VectorStorage::vector_exists(std::string_view id) const {
  return read(id, [](const StoredVector* v) { return v != nullptr; });
}

std::vector<std::string> VectorStorage::list_vector_ids() const {
  std::vector<std::string> ids;
  ids.reserve(vector_count());
  for_each_vector([&](const StoredVector& v) { ids.push_back(v.id()); });
  return ids;
}

bool VectorStorage::remove_vector(std::string_view id, RowChanges* changes) {
  const size_t hash = hash_(id);
  if (!shard_at(hash).erase_hashed(id, hash, changes)) return false;
  count_.fetch_sub(1, std::memory_order_relaxed);
  QDB_LOG(Level::Debug, logging::kStorageTarget, "Removed vector: {}", id);
  return true;
}

Status VectorStorage::update_metadata(std::string_view id, Metadata metadata,
                                      RowChanges* changes) {
  // Released before it is destroyed, in case packing it runs out of memory (see release_tree).
  const TreeRelease release(&metadata);
  return update_metadata_record(hashed(id), MetadataRecord::make(pack_metadata(metadata)),
                                changes);
}

Status VectorStorage::update_metadata_record(const HashedId& id,
                                             std::shared_ptr<const MetadataRecord> metadata,
                                             RowChanges* changes) {
  if (!shard_at(id.hash).replace_metadata_hashed(id.id, id.hash, std::move(metadata), now(),
                                                 changes)) {
    return std::unexpected(CoreError::vector_not_found(std::string(id.id)));
  }
  QDB_LOG(Level::Debug, logging::kStorageTarget, "Updated metadata for vector: {}", id.id);
  return {};
}

VectorStorage::AllShardsRead::AllShardsRead(const VectorStorage& read) : store(read) {
  rows.reserve(store.shards_.size());
  size_t locked = 0;
  try {
    for (const auto& shard : store.shards_) {
      shard->lock_shared();
      ++locked;
      rows.push_back(shard->rows());
    }
  } catch (...) {
    // Only the first push_back can throw (reserve made room): unlock what was taken.
    for (size_t i = 0; i < locked; ++i) store.shards_[i]->unlock_shared();
    throw;
  }
}

VectorStorage::AllShardsRead::~AllShardsRead() {
  for (const auto& shard : store.shards_) shard->unlock_shared();
}

std::optional<uint64_t> VectorStorage::dimension() const {
  if (const std::optional<uint64_t> settled = settled_dimension()) return settled;
  ReadLock lock(dimension_mutex_);
  return current_dimension_;
}

uint64_t VectorStorage::vector_count() const { return count_.load(std::memory_order_relaxed); }

}  // namespace quarndb
