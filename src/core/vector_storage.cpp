#include "core/vector_storage.hpp"

#include <mutex>

#include "core/logging/log.hpp"
#include "core/number_text.hpp"
#include "core/validation.hpp"

namespace quarndb {
namespace {
constexpr std::string_view kTarget = "quarndb::core::storage";
using logging::Level;
}  // namespace

VectorStorage::VectorStorage(std::shared_ptr<const DatabaseConfig> config)
    : config_(std::move(config)), current_dimension_(config_->dimension) {}

Status VectorStorage::settle_dimension(uint64_t length) {
  // The write lock also covers the plain comparison so that two first adds of different lengths
  // cannot both settle the slot.
  std::unique_lock lock(dimension_mutex_);
  if (current_dimension_) {
    if (*current_dimension_ != length) {
      return std::unexpected(
          CoreError::validation(ValidationError::dimension_mismatch(*current_dimension_, length)));
    }
    return {};
  }
  if (!config_->auto_dimension) {
    return std::unexpected(
        CoreError::invalid_parameter("dimension", "not set and auto-detection disabled"));
  }
  current_dimension_ = length;
  QDB_LOG(Level::Info, kTarget, "Auto-detected dimension: {}", length);
  return {};
}

Status VectorStorage::add_vector(std::string id, std::vector<float> embedding,
                                 std::optional<Metadata> metadata) {
  if (auto error = validate_vector_id(id)) {
    return std::unexpected(CoreError::validation(std::move(*error)));
  }
  if (embedding.empty()) {
    return std::unexpected(CoreError::validation(ValidationError::empty_embedding()));
  }
  if (auto bad = first_non_finite(embedding)) {
    return std::unexpected(CoreError::validation(ValidationError::invalid_search_parameter(
        "Embedding contains non-finite value: " + format_float(*bad))));
  }
  QDB_TRY(settle_dimension(embedding.size()));
  if (config_->auto_normalize) normalize_embedding(embedding);

  QuarnVector record;
  record.id = id;
  record.embedding = std::move(embedding);
  record.metadata = metadata ? std::move(*metadata) : Metadata{};
  record.created_at = now();
  record.updated_at = record.created_at;
  // The duplicate check and the insertion are one step under the shard's write lock.
  if (!vector_map_.insert_if_absent(id, std::move(record))) {
    return std::unexpected(CoreError::invalid_parameter(
        "vector_id", fmt::format("Vector with ID '{}' already exists", id)));
  }
  QDB_LOG(Level::Debug, kTarget, "Added vector with ID: {}", id);
  return {};
}

std::optional<QuarnVector> VectorStorage::get_vector(std::string_view id) const {
  return vector_map_.get(id);
}

bool VectorStorage::vector_exists(std::string_view id) const { return vector_map_.contains(id); }

std::vector<std::string> VectorStorage::list_vector_ids() const { return vector_map_.keys(); }

bool VectorStorage::remove_vector(std::string_view id) {
  if (!vector_map_.erase(id)) return false;
  QDB_LOG(Level::Debug, kTarget, "Removed vector: {}", id);
  return true;
}

Status VectorStorage::update_metadata(std::string_view id, Metadata metadata) {
  const bool found = vector_map_.write(id, [&](QuarnVector* record) {
    if (record == nullptr) return false;
    record->metadata = std::move(metadata);
    record->updated_at = now();
    QDB_LOG(Level::Debug, kTarget, "Updated metadata for vector: {}", id);
    return true;
  });
  if (!found) return std::unexpected(CoreError::vector_not_found(std::string(id)));
  return {};
}

std::optional<uint64_t> VectorStorage::dimension() const {
  std::shared_lock lock(dimension_mutex_);
  return current_dimension_;
}

uint64_t VectorStorage::vector_count() const { return vector_map_.size(); }

}  // namespace quarndb
