#include "core/import_document.hpp"

#include <fmt/format.h>

#include <expected>
#include <string_view>

#include "core/json_value_description.hpp"
#include "core/number_text.hpp"
#include "core/packed_metadata.hpp"
#include "core/result.hpp"
#include "core/rfc3339.hpp"

namespace quarndb {
namespace {

template <class T>
using Read = ImportRead<T>;

std::unexpected<std::string> invalid_type(const JsonValue& found, std::string_view expected) {
  return std::unexpected(
      fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected));
}

Read<std::string> read_string(JsonValue& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return std::move(value.get_ref<std::string&>());
}

// f32_of is forced inline: the embedding loop calls it for every number, and returned through
// memory as a call, its result would cost more than the conversion itself.
[[gnu::always_inline]] inline Read<float> f32_of(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::number_unsigned:
      return static_cast<float>(value.get_ref<const JsonValue::number_unsigned_t&>());
    case JsonValue::value_t::number_integer:
      return static_cast<float>(value.get_ref<const JsonValue::number_integer_t&>());
    case JsonValue::value_t::number_float:
      return narrow_to_float32(value.get_ref<const JsonValue::number_float_t&>());
    default:
      return invalid_type(value, "f32");
  }
}

Read<std::vector<float>> read_embedding(JsonValue& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  auto& elements = value.get_ref<JsonValue::array_t&>();
  std::vector<float> embedding;
  embedding.reserve(elements.size());
  for (const JsonValue& element : elements) {
    auto number = f32_of(element);
    if (!number) return std::unexpected(std::move(number).error());
    embedding.push_back(*number);
  }
  // The numbers are read: free them now. The JSON library frees an array by first moving every
  // element onto a stack of its own, which for the numbers of large embeddings costs more than
  // reading them did; a plain vector of numbers is freed element by element without that.
  JsonValue::array_t().swap(elements);
  return embedding;
}

Read<std::shared_ptr<const MetadataRecord>> read_metadata(JsonValue& value) {
  if (!value.is_object()) return invalid_type(value, "a map");
  return stored_record(value.get_ref<JsonValue::object_t&>());
}

// check_time reads a record time. Import replaces every record time with a fresh one, yet a time
// that does not parse still fails the import: the record is malformed.
Read<void> check_time(const JsonValue& value) {
  if (!value.is_string()) {
    return invalid_type(value, "an RFC 3339 formatted date and time string");
  }
  return check_time_text(value.get_ref<const std::string&>());
}

// read_relationship_type takes a variant name, or an object whose single member is named after
// the variant and holds null.
Read<RelationshipType> read_relationship_type(const JsonValue& value) {
  if (value.is_string()) return type_from_variant_name(value.get_ref<const std::string&>());
  if (!value.is_object()) return invalid_type(value, "string or map");
  const auto& members = value.get_ref<const JsonValue::object_t&>();
  if (members.size() != 1) {
    return std::unexpected(std::string("invalid value: map, expected map with a single key"));
  }
  const auto& [name, unit] = *members.begin();
  auto type = type_from_variant_name(name);
  if (!type) return type;
  if (!unit.is_null()) return invalid_type(unit, "unit");
  return type;
}

// Every step below stores what import keeps into the record, or checks and drops the value.
template <class T>
Read<void> store(Read<T> read, T& into) {
  if (!read) return std::unexpected(std::move(read).error());
  into = std::move(*read);
  return {};
}

Read<void> check_string(JsonValue& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return {};
}

// MemberOf names the record type of a member pointer, so that a row names each member only once.
template <class MemberPointer>
struct MemberOf;
template <class Record, class Value>
struct MemberOf<Value Record::*> {
  using RecordType = Record;
};

// stored is the step that reads a value with `ReadValue` into the record's member `Member`.
template <auto Member, auto ReadValue>
Read<void> stored(JsonValue& value, typename MemberOf<decltype(Member)>::RecordType& record) {
  return store(ReadValue(value), record.*Member);
}

// The record's own "id" is only checked: a vector's identifier is its member name, and every
// imported relationship gets a new one. Record times are checked, then replaced.
template <class Record>
Read<void> check_id(JsonValue& value, Record&) {
  return check_string(value);
}

template <class Record>
Read<void> check_record_time(JsonValue& value, Record&) {
  return check_time(value);
}

}  // namespace

using V = ImportedVector;
using R = ImportedRelationship;

const RecordShape<V, 5> kVectorShape{
    "SerializableQuarnVector",
    {{
        {"id", check_id<V>},
        {"embedding", stored<&V::embedding, read_embedding>},
        {"metadata", stored<&V::metadata, read_metadata>},
        {"created_at", check_record_time<V>},
        {"updated_at", check_record_time<V>},
    }},
};

const RecordShape<R, 8> kRelationshipShape{
    "QuarnRelationship",
    {{
        {"id", check_id<R>},
        {"source_id", stored<&R::source_id, read_string>},
        {"target_id", stored<&R::target_id, read_string>},
        {"relationship_type", stored<&R::relationship_type, read_relationship_type>},
        {"strength", stored<&R::strength, f32_of>},
        {"metadata", stored<&R::metadata, read_metadata>},
        {"created_at", check_record_time<R>},
        {"updated_at", check_record_time<R>},
    }},
};

template <class Record, size_t N>
std::string RecordReading<Record, N>::missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

template <class Record, size_t N>
std::string RecordReading<Record, N>::short_array(size_t length, std::string_view struct_name,
                                                  size_t fields) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", length, struct_name,
                     fields);
}

template <class Record, size_t N>
std::string RecordReading<Record, N>::long_array(size_t length) {
  return fmt::format("invalid length {}, expected fewer elements in array", length);
}

template class RecordReading<ImportedVector, 5>;
template class RecordReading<ImportedRelationship, 8>;

template <class Record, size_t N>
ImportRead<Record> read_record(JsonValue& value, const RecordShape<Record, N>& shape) {
  RecordReading<Record, N> reading(shape);
  if (value.is_object()) {
    // The object's members come in name order, the order faults are met in: the first stops it.
    for (auto& [name, member] : value.get_ref<JsonValue::object_t&>()) {
      const std::optional<size_t> field = reading.field(name);
      if (!field) continue;
      ImportRead<void> read = shape.fields[*field].read(member, reading.record());
      const bool failed = !read;
      reading.read(*field, std::move(read));
      if (failed) break;
    }
    return std::move(reading).finish_object();
  }
  if (value.is_array()) {
    auto& elements = value.get_ref<JsonValue::array_t&>();
    for (size_t field = 0; field < N && field < elements.size(); ++field) {
      ImportRead<void> read = shape.fields[field].read(elements[field], reading.record());
      const bool failed = !read;
      reading.read(field, std::move(read));
      if (failed) break;
    }
    return std::move(reading).finish_array(elements.size());
  }
  return invalid_type(value, fmt::format("struct {}", shape.struct_name));
}

template ImportRead<V> read_record(JsonValue&, const RecordShape<V, 5>&);
template ImportRead<R> read_record(JsonValue&, const RecordShape<R, 8>&);

ImportRead<float> read_f32(const JsonValue& value) { return f32_of(value); }

ImportRead<void> check_time_text(std::string_view text) {
  auto parsed = parse_rfc3339(text, Rfc3339Syntax::Relaxed);
  if (!parsed) return std::unexpected(std::string(parsed.error().message()));
  return {};
}

ImportRead<RelationshipType> type_from_variant_name(std::string_view name) {
  for (RelationshipType type : kAllRelationshipTypes) {
    if (name == variant_name(type)) return type;
  }
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `Semantic`, `Hierarchical`, `Temporal`, `Causal`, "
      "`Associative`",
      name));
}

CoreError missing_section(const char* section) {
  return CoreError::invalid_parameter(section, "missing from import data");
}

ImportRead<std::vector<ImportedVector>> read_vectors(JsonValue& section) {
  if (!section.is_object()) return invalid_type(section, "a map");
  auto& members = section.get_ref<JsonValue::object_t&>();
  std::vector<ImportedVector> vectors;
  vectors.reserve(members.size());
  for (auto& [name, record] : members) {
    auto vector = read_record(record, kVectorShape);
    if (!vector) return std::unexpected(std::move(vector).error());
    vector->id = name;
    vectors.push_back(std::move(*vector));
  }
  return vectors;
}

ImportRead<std::vector<ImportedRelationship>> read_relationships(JsonValue& section) {
  if (!section.is_array()) return invalid_type(section, "a sequence");
  auto& elements = section.get_ref<JsonValue::array_t&>();
  std::vector<ImportedRelationship> relationships;
  relationships.reserve(elements.size());
  for (JsonValue& record : elements) {
    auto relationship = read_record(record, kRelationshipShape);
    if (!relationship) return std::unexpected(std::move(relationship).error());
    relationships.push_back(std::move(*relationship));
  }
  return relationships;
}

Result<ImportDocument> read_import_document(JsonValue data) {
  // What is left of the document is released before it is destroyed, in case memory is out.
  struct Release {
    JsonValue& data;
    ~Release() { release_tree(data); }
  } release{data};
  if (!data.is_object()) return std::unexpected(missing_section("vectors"));
  auto& members = data.get_ref<JsonValue::object_t&>();
  auto vectors_section = members.find("vectors");
  if (vectors_section == members.end()) return std::unexpected(missing_section("vectors"));
  auto vectors = read_vectors(vectors_section->second);
  if (!vectors) return std::unexpected(CoreError::serialization(std::move(vectors).error()));

  auto relationships_section = members.find("relationships");
  if (relationships_section == members.end()) {
    return std::unexpected(missing_section("relationships"));
  }
  auto relationships = read_relationships(relationships_section->second);
  if (!relationships) {
    return std::unexpected(CoreError::serialization(std::move(relationships).error()));
  }
  return ImportDocument{std::move(*vectors), std::move(*relationships)};
}

}  // namespace quarndb
