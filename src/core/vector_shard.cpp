#include "core/vector_shard.hpp"

#include <cstring>
#include <mutex>
#include <new>

namespace quarndb {
namespace {

// A block holds as many rows as fit in this many bytes of embeddings (a power of two, at least
// one row): large enough for the scan to stream, small enough that the partly filled last block
// of each shard wastes little.
constexpr size_t kBlockBytes = 64 * 1024;

}  // namespace

const Metadata& empty_metadata() {
  static const Metadata empty;
  return empty;
}

QuarnVector StoredVector::to_record() const {
  return QuarnVector{id(), std::vector<float>(embedding_.begin(), embedding_.end()), metadata(),
                     created_at(), updated_at()};
}

size_t VectorShard::RowHash::operator()(uint32_t row) const { return keyed(shard->row_at(row).id); }

bool VectorShard::RowEqual::operator()(uint32_t row, std::string_view id) const {
  return shard->row_at(row).id == id;
}

VectorShard::VectorShard() : index_(0, RowHash{this, KeyedHash()}, RowEqual{this}) {}

std::optional<uint32_t> VectorShard::find_row(std::string_view id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return *it;
}

bool VectorShard::insert_if_absent(VectorRow row, std::span<const float> embedding) {
  std::unique_lock lock(mutex_);
  if (index_.contains(std::string_view(row.id))) return false;
  if (dimension_ == 0) {
    dimension_ = embedding.size();
    uint32_t shift = 0;
    while ((size_t{2} << shift) * dimension_ * sizeof(float) <= kBlockBytes) ++shift;
    block_shift_ = shift;
    block_mask_ = (uint32_t{1} << shift) - 1;
  }
  const uint32_t r = size_;
  if ((r >> block_shift_) == blocks_.size()) {
    const size_t rows = size_t{1} << block_shift_;
    // aligned_alloc wants a multiple of the alignment.
    const size_t bytes = (rows * dimension_ * sizeof(float) + 63) / 64 * 64;
    Block block{
        std::unique_ptr<float[], FreeDeleter>(static_cast<float*>(std::aligned_alloc(64, bytes))),
        {}};
    if (!block.embeddings) throw std::bad_alloc();
    block.rows.reserve(rows);
    blocks_.push_back(std::move(block));
  }
  std::memcpy(embedding_at(r), embedding.data(), dimension_ * sizeof(float));
  blocks_.back().rows.push_back(std::move(row));
  ++size_;
  index_.insert(r);
  return true;
}

bool VectorShard::replace_metadata(std::string_view id, std::shared_ptr<const Metadata> metadata,
                                   Timestamp updated_at) {
  std::unique_lock lock(mutex_);
  const std::optional<uint32_t> r = find_row(id);
  if (!r) return false;
  VectorRow& row = row_at(*r);
  row.metadata = std::move(metadata);
  row.updated_at = updated_at;
  return true;
}

bool VectorShard::erase(std::string_view id) {
  std::unique_lock lock(mutex_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  const uint32_t hole = *it;
  index_.erase(it);
  const uint32_t last = size_ - 1;
  if (hole != last) {
    // The last row moves into the hole: its index entry is found by its identifier before the
    // move and re-inserted, hashing the same identifier, after it.
    index_.erase(index_.find(last));
    std::memcpy(embedding_at(hole), embedding_at(last), dimension_ * sizeof(float));
    row_at(hole) = std::move(row_at(last));
    index_.insert(hole);
  }
  blocks_.back().rows.pop_back();
  --size_;
  if (blocks_.back().rows.empty()) blocks_.pop_back();
  return true;
}

size_t VectorShard::size() const {
  std::shared_lock lock(mutex_);
  return size_;
}

}  // namespace quarndb
