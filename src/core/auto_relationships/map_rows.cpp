#include "core/auto_relationships/map_rows.hpp"

#include <utility>

#include "core/absl_text.hpp"
#include "core/auto_relationships/key_index.hpp"
#include "core/cosine.hpp"
#include "core/metadata_record.hpp"
#include "core/packed_metadata.hpp"

namespace quarndb {

MapRows::MapRows(const VectorMap& vectors, std::shared_ptr<const DerivationSettings> settings,
                 const QuarnVector* subject)
    : vectors_(vectors), settings_(std::move(settings)) {
  for (const auto& [id, vector] : vectors) add(vector, false);
  if (subject != nullptr) add(*subject, true);
  read_.reserve(shards_.size());
  keys_.reserve(shards_.size());
  for (const std::unique_ptr<Shard>& s : shards_) {
    // No writer ever comes: the rows are read past the shard's lock.
    read_.push_back(s->shard.read_rows([](const VectorShard::Rows& rows) { return rows; }));
    file_rows(s->keys, read_.back());
    keys_.push_back(&s->keys);
  }
  rows_.emplace(read_, keys_, [this](std::string_view id) { return locate(id); });
  if (subject != nullptr) subject_ = static_cast<Position>(rows_->size() - 1);
}

void MapRows::add(const QuarnVector& vector, bool apart) {
  const size_t length = vector.embedding.size();
  Shard* into = nullptr;
  if (!apart) {
    for (const std::unique_ptr<Shard>& s : shards_) {
      if (s->dimension == length) into = s.get();
    }
  }
  if (into == nullptr) {
    into = shards_.emplace_back(std::make_unique<Shard>(settings_, length)).get();
  }
  VectorRow row;
  row.id = vector.id;
  row.metadata = MetadataRecord::make(pack_metadata(vector.metadata));
  row.created_at = vector.created_at;
  row.updated_at = vector.updated_at;
  into->shard.insert_if_absent(std::move(row), vector.embedding, embedding_norm(vector.embedding));
}

std::optional<DetectionRows::Located> MapRows::locate(std::string_view id) const {
  // The map's vectors lie in the shard of their length, any other in the subject's.
  const auto it = vectors_.find(to_absl(id));
  std::optional<size_t> at;
  if (it == vectors_.end()) {
    if (subject_) at = shards_.size() - 1;
  } else {
    for (size_t s = 0; s < shards_.size() && !at; ++s) {
      if (shards_[s]->dimension == it->second.embedding.size()) at = s;
    }
  }
  if (!at) return std::nullopt;
  return DetectionRows::Located{*at, shards_[*at]->shard.hash_of(id)};
}

Subject MapRows::subject() const {
  Subject subject = rows_->subject_at(*subject_, *settings_);
  if (const std::optional<Position> twin = rows_->find(subject.id); twin != subject_) {
    subject.unproposed = twin;
  }
  return subject;
}

}  // namespace quarndb
