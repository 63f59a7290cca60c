// Reading an export document back for import: every record, completely and with exact error
// texts, before anything is inserted.
//
//   Result<ImportDocument> parsed = read_import_document(std::move(document));
//   for (ImportedVector& v : parsed->vectors) store.add_vector(std::move(v.id), ...);
#pragma once

#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/result.hpp"

namespace quarndb {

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

}  // namespace quarndb
