// Reading an import: every record, completely and with exact error texts, before anything is
// inserted. read_import_document reads a JSON document; the record shapes, the field readers and
// RecordReading are the rules any other reader of the same records (the Python module's, which
// reads a dict without making a document of it) follows too, so that each rule is written once.
//
//   Result<ImportDocument> parsed = read_import_document(std::move(document));
//   if (parsed) db.import_document(std::move(*parsed));
#pragma once

#include <array>
#include <bitset>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata_record.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace quarndb {

// ImportedVector is what import keeps of one vector record: the member name as identifier, the
// embedding and the metadata's stored record (null for none). The record's own "id" and its times
// are checked, then dropped.
struct ImportedVector {
  std::string id;
  std::vector<float> embedding;
  std::shared_ptr<const MetadataRecord> metadata;
};

// ImportedRelationship is what import keeps of one relationship record; its "id" and times are
// checked, then dropped, since the store gives every new relationship its own.
struct ImportedRelationship {
  std::string source_id;
  std::string target_id;
  RelationshipType relationship_type = RelationshipType::Semantic;
  float strength = 0.0f;
  std::shared_ptr<const MetadataRecord> metadata;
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

// The pieces of that reading, for a reader of records in another form.

// ImportRead is a reader step's value, or the serialization message of the first fault.
template <class T>
using ImportRead = Result<T, std::string>;

// missing_section is the error of a document without "vectors" or "relationships".
CoreError missing_section(const char* section);

// The field readers a reader of another form uses for the values it reads as they are: a number
// (made a JSON value, which costs no allocation), a time's text, a type's variant name.
ImportRead<float> read_f32(const JsonValue& value);
ImportRead<void> check_time_text(std::string_view text);
ImportRead<RelationshipType> type_from_variant_name(std::string_view name);

// The sections' readers: "vectors" must be an object, "relationships" an array.
ImportRead<std::vector<ImportedVector>> read_vectors(JsonValue& section);
ImportRead<std::vector<ImportedRelationship>> read_relationships(JsonValue& section);

// RecordShape describes a record that may come as an object with named members or as an array of
// its fields in declaration order: its name in messages and its fields, each a name and the step
// that reads a JSON value into the record or checks and drops it.
template <class Record, size_t N>
struct RecordShape {
  struct Field {
    std::string_view name;
    ImportRead<void> (*read)(JsonValue& value, Record& record);
  };
  std::string_view struct_name;
  std::array<Field, N> fields;  // declaration order
};

extern const RecordShape<ImportedVector, 5> kVectorShape;
extern const RecordShape<ImportedRelationship, 8> kRelationshipShape;

// RecordReading gathers what the fields of one record gave, read in any order (a later read of a
// field replaces an earlier one), and reports the fault a reading in the record's own order meets
// first: for the object form the first faulty field in name order, then the first missing one in
// declaration order; for the array form the first faulty element, then a wrong length.
template <class Record, size_t N>
class RecordReading {
 public:
  using Shape = RecordShape<Record, N>;
  explicit RecordReading(const Shape& shape) : shape_(shape) {}

  // field is the field named `name`, nothing for a member the record does not have.
  std::optional<size_t> field(std::string_view name) const {
    for (size_t f = 0; f < N; ++f) {
      if (shape_.fields[f].name == name) return f;
    }
    return std::nullopt;
  }
  // read records field f's outcome; a successful read stored its value in record().
  void read(size_t f, ImportRead<void> outcome) {
    seen_.set(f);
    if (outcome) {
      faults_[f].reset();
    } else {
      faults_[f] = std::move(outcome).error();
    }
  }
  Record& record() { return record_; }
  const Shape& shape() const { return shape_; }

  ImportRead<Record> finish_object() && {
    const std::optional<std::string>* first = nullptr;
    std::string_view first_name;
    for (size_t f = 0; f < N; ++f) {
      if (faults_[f] && (first == nullptr || shape_.fields[f].name < first_name)) {
        first = &faults_[f];
        first_name = shape_.fields[f].name;
      }
    }
    if (first != nullptr) return std::unexpected(std::move(**first));
    for (size_t f = 0; f < N; ++f) {
      if (!seen_.test(f)) return std::unexpected(missing_field(shape_.fields[f].name));
    }
    return std::move(record_);
  }
  // length is the number of elements the array held; fields at or past it were never read.
  ImportRead<Record> finish_array(size_t length) && {
    for (size_t f = 0; f < N; ++f) {
      if (f >= length) return std::unexpected(short_array(f, shape_.struct_name, N));
      if (faults_[f]) return std::unexpected(std::move(*faults_[f]));
    }
    if (length > N) return std::unexpected(long_array(length));
    return std::move(record_);
  }

 private:
  static std::string missing_field(std::string_view name);
  static std::string short_array(size_t length, std::string_view struct_name, size_t fields);
  static std::string long_array(size_t length);

  const Shape& shape_;
  Record record_{};
  std::bitset<N> seen_;
  std::array<std::optional<std::string>, N> faults_;
};

extern template class RecordReading<ImportedVector, 5>;
extern template class RecordReading<ImportedRelationship, 8>;

// read_record reads a record in either form from a JSON value; anything else is a fault naming the
// struct.
template <class Record, size_t N>
ImportRead<Record> read_record(JsonValue& value, const RecordShape<Record, N>& shape);

}  // namespace quarndb
