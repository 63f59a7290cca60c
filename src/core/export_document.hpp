// The export document: what an export reads from the stores (ExportSnapshot) and the JSON document
// built from it. Reading one back for import lives in import_document.hpp.
//
//   JsonValue doc = build_export_document(db.export_snapshot());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "core/stored_relationship.hpp"
#include "core/vector_shard.hpp"
#include "core/version.hpp"

namespace quarndb {

// ExportStatistics are the counts written as the document's "statistics".
struct ExportStatistics {
  std::optional<uint64_t> dimension;
  uint64_t vector_count = 0;
  uint64_t relationship_count = 0;
};

// SerializableQuarnVector is the exported form of one stored vector, as an export read it: the
// metadata is the stored version, shared rather than copied, and the embedding lies in its
// snapshot's `embeddings`.
struct SerializableQuarnVector {
  std::string id;
  std::shared_ptr<const MetadataRecord> metadata;  // null for empty metadata
  Timestamp created_at;
  Timestamp updated_at;
  size_t embedding_offset = 0;
  size_t embedding_size = 0;

  PackedObject metadata_packed() const { return metadata_view(metadata.get()); }
};

// ExportSnapshot is everything an export document holds, read from the stores: the vectors sorted
// by identifier (byte-wise, the document's member order), their embeddings one after another, the
// relationships in the store's order (their metadata shared too), the counts and the export's time.
// Either the document below or the Python module's dict is written from it.
struct ExportSnapshot {
  std::vector<SerializableQuarnVector> vectors;
  std::vector<float> embeddings;
  std::vector<RelationshipCopy> relationships;
  ExportStatistics statistics;
  Timestamp exported_at;

  std::span<const float> embedding(const SerializableQuarnVector& vector) const {
    return {embeddings.data() + vector.embedding_offset, vector.embedding_size};
  }
};

// The document's shape (member names and order, record forms, number and time formats, type names)
// is kept exactly: documents stored by earlier releases must import and tools read them as they
// are (see the compatibility surface in errors.hpp).
//
// build_export_document writes the whole document of a snapshot: "exported_at" (with "+00:00"),
// "relationships" in the order given, "statistics", "vectors" keyed by identifier, in the order
// given, and "version". Floats are widened exactly to doubles (0.8f reads 0.800000011920929),
// non-finite ones become null, record times end in "Z" and relationship types are written by
// their capitalised names.
JsonValue build_export_document(const ExportSnapshot& snapshot);

}  // namespace quarndb
