// The export document: building it from copies of the stored records. Reading one back for import
// lives in import_document.hpp.
//
//   JsonValue doc =
//       build_export_document(std::move(vectors), std::move(relationships), stats, now());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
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

}  // namespace quarndb
