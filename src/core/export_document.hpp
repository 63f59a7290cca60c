// The export document: building it from copies of the stored records, and reading the records of
// such a document back, completely and with exact error texts, before anything is inserted.
//
//   JsonValue doc = build_export_document(std::move(vectors), std::move(relationships), stats,
//   now()); Result<ImportDocument> parsed = read_import_document(std::move(doc));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "core/result.hpp"
#include "core/version.hpp"

namespace quarndb {

// SerializableQuarnVector is the exported form of one stored vector.
struct SerializableQuarnVector {
  std::string id;
  std::vector<float> embedding;
  Metadata metadata;
  Timestamp created_at;
  Timestamp updated_at;

  // from_vector copies every field of a stored vector.
  static SerializableQuarnVector from_vector(const QuarnVector& vector);
};

// ExportStatistics are the counts written as the document's "statistics".
struct ExportStatistics {
  std::optional<uint64_t> dimension;
  uint64_t vector_count = 0;
  uint64_t relationship_count = 0;
};

// build_export_document writes the whole document: "exported_at" (with "+00:00"),
// "relationships" in the order given, "statistics", "vectors" keyed by identifier and "version".
// Floats are widened exactly to doubles (0.8f reads 0.800000011920929), non-finite ones become
// null, record times end in "Z" and relationship types are written by their capitalised names.
JsonValue build_export_document(std::vector<SerializableQuarnVector> vectors,
                                std::vector<QuarnRelationship> relationships,
                                const ExportStatistics& statistics, Timestamp exported_at);

// ImportedVector is what import keeps of one vector record: the member name as identifier, the
// embedding and the metadata. The record's own "id" and its times are checked, then dropped.
struct ImportedVector {
  std::string id;
  std::vector<float> embedding;
  Metadata metadata;
};

// ImportedRelationship is what import keeps of one relationship record; its "id" and times are
// checked, then dropped, since the store gives every new relationship its own.
struct ImportedRelationship {
  std::string source_id;
  std::string target_id;
  RelationshipType relationship_type = RelationshipType::Semantic;
  float strength = 0.0f;
  Metadata metadata;
};

// ImportDocument is every record of an import, read before any is inserted.
struct ImportDocument {
  std::vector<ImportedVector> vectors;  // in member-name order
  std::vector<ImportedRelationship> relationships;
};

// read_import_document reads the "vectors" and "relationships" sections of `data` (other members
// are ignored). A missing section is InvalidParameter(section, "missing from import data"), a
// malformed one Serialization with the message of the first fault: vectors are read before the
// relationships section is even looked up, members of an object-form record in name order, and
// the first missing member in declaration order is reported after all present ones were read.
Result<ImportDocument> read_import_document(JsonValue data);

// describe_json_value names a value the way import errors show what they found: "null",
// "boolean `true`", "integer `-5`", "floating point `1.5`", "string \"a\\\"b\"", "sequence", "map".
std::string describe_json_value(const JsonValue& value);

}  // namespace quarndb
