// The export document: building it from copies of the stored records. Reading one back for import
// lives in import_document.hpp.
//
//   JsonValue doc =
//       build_export_document(std::move(vectors), std::move(relationships), stats, now());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "core/vector_shard.hpp"
#include "core/version.hpp"

namespace quarndb {

// SerializableQuarnVector is the exported form of one stored vector.
struct SerializableQuarnVector {
  std::string id;
  std::vector<float> embedding;
  Metadata metadata;
  Timestamp created_at;
  Timestamp updated_at;
};

// ExportStatistics are the counts written as the document's "statistics".
struct ExportStatistics {
  std::optional<uint64_t> dimension;
  uint64_t vector_count = 0;
  uint64_t relationship_count = 0;
};

// ExportedVector is one stored vector as an export read it: the metadata is the stored version,
// shared rather than copied, and the embedding lies in its snapshot's `embeddings`.
struct ExportedVector {
  std::string id;
  std::shared_ptr<const MetadataRecord> metadata;  // null for empty metadata
  Timestamp created_at;
  Timestamp updated_at;
  size_t embedding_offset = 0;
  size_t embedding_size = 0;

  // metadata_values builds the metadata map, read straight from the stored bytes.
  Metadata metadata_values() const { return metadata ? metadata->values() : Metadata(); }
  PackedObject metadata_packed() const { return metadata_view(metadata.get()); }
};

// ExportSnapshot is everything an export document holds, read from the stores: the vectors sorted
// by identifier (byte-wise, the document's member order), their embeddings one after another, the
// relationships in the store's order, the counts and the export's time. Either the document below
// or the Python module's dict is written from it.
struct ExportSnapshot {
  std::vector<ExportedVector> vectors;
  std::vector<float> embeddings;
  std::vector<QuarnRelationship> relationships;
  ExportStatistics statistics;
  Timestamp exported_at;

  std::span<const float> embedding(const ExportedVector& vector) const {
    return {embeddings.data() + vector.embedding_offset, vector.embedding_size};
  }
};

// The document's shape (member names and order, record forms, number and time formats, type names)
// is kept exactly: documents stored by earlier releases must import and tools read them as they
// are (see the compatibility surface in errors.hpp).
//
// build_export_document writes the whole document: "exported_at" (with "+00:00"),
// "relationships" in the order given, "statistics", "vectors" keyed by identifier and "version".
// Floats are widened exactly to doubles (0.8f reads 0.800000011920929), non-finite ones become
// null, record times end in "Z" and relationship types are written by their capitalised names.
JsonValue build_export_document(std::vector<SerializableQuarnVector> vectors,
                                std::vector<QuarnRelationship> relationships,
                                const ExportStatistics& statistics, Timestamp exported_at);
// build_export_document writes the document of a snapshot.
JsonValue build_export_document(ExportSnapshot snapshot);

}  // namespace quarndb
