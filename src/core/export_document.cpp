#include "core/export_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/number_text.hpp"
#include "core/rfc3339.hpp"
#include "core/utf8.hpp"

namespace quarndb {
namespace {

// ---------------------------------------------------------------------------------------------
// Export

JsonValue float_to_json(float value) {
  // A float widens to a double exactly; the document keeps that double rather than a short
  // decimal so that reading it back into a float gives the very same bits.
  if (!std::isfinite(value)) return JsonValue(nullptr);
  return JsonValue(static_cast<double>(value));
}

JsonValue embedding_to_json(const std::vector<float>& embedding) {
  JsonValue::array_t elements;
  elements.reserve(embedding.size());
  // Each element is made in place: a moved-from temporary would still cost a call to the JSON
  // library's out-of-line destructor per number.
  for (float value : embedding) {
    if (std::isfinite(value)) {
      elements.emplace_back(static_cast<double>(value));
    } else {
      elements.emplace_back(nullptr);
    }
  }
  return JsonValue(std::move(elements));
}

JsonValue vector_to_json(SerializableQuarnVector&& vector) {
  JsonValue::object_t object;
  object.emplace("created_at", format_rfc3339(vector.created_at, UtcDesignator::Z));
  object.emplace("embedding", embedding_to_json(vector.embedding));
  object.emplace("id", std::move(vector.id));
  object.emplace("metadata", std::move(vector.metadata));
  object.emplace("updated_at", format_rfc3339(vector.updated_at, UtcDesignator::Z));
  return JsonValue(std::move(object));
}

JsonValue relationship_to_json(QuarnRelationship&& relationship) {
  JsonValue::object_t object;
  object.emplace("created_at", format_rfc3339(relationship.created_at, UtcDesignator::Z));
  object.emplace("id", std::move(relationship.id));
  object.emplace("metadata", std::move(relationship.metadata));
  object.emplace("relationship_type", std::string(variant_name(relationship.relationship_type)));
  object.emplace("source_id", std::move(relationship.source_id));
  object.emplace("strength", float_to_json(relationship.strength));
  object.emplace("target_id", std::move(relationship.target_id));
  object.emplace("updated_at", format_rfc3339(relationship.updated_at, UtcDesignator::Z));
  return JsonValue(std::move(object));
}

// ---------------------------------------------------------------------------------------------
// Describing what a reader found

// plain_decimal writes a double with the fewest digits that read back as the same double, in
// plain notation (1e300 as 1 and 300 zeros), with ".0" when no point would appear otherwise.
std::string plain_decimal(double value) {
  std::string out = format_double(value);
  if (std::isfinite(value) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

// debug_quoted writes a text in double quotes with quotes, backslashes and control characters
// escaped, so an error message shows exactly which string was found, even one holding a line break.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    const size_t length = decode_utf8(text, pos, c);
    if (length == 0) {
      // Not UTF-8: show the byte rather than pass a broken sequence into a message.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          out.append(text.substr(pos, length));
        }
    }
    pos += length;
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading records

// A reader step yields its value or the serialization message of the first fault.
template <class T>
using Read = std::expected<T, std::string>;

std::unexpected<std::string> invalid_type(const JsonValue& found, std::string_view expected) {
  return std::unexpected(
      fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected));
}

Read<std::string> read_string(JsonValue& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return std::move(value.get_ref<std::string&>());
}

Read<float> read_f32(const JsonValue& value) {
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
    auto number = read_f32(element);
    if (!number) return std::unexpected(std::move(number).error());
    embedding.push_back(*number);
  }
  // The numbers are read: free them now. The JSON library frees an array by first moving every
  // element onto a stack of its own, which for the numbers of large embeddings costs more than
  // reading them did; a plain vector of numbers is freed element by element without that.
  JsonValue::array_t().swap(elements);
  return embedding;
}

Read<Metadata> read_metadata(JsonValue& value) {
  if (!value.is_object()) return invalid_type(value, "a map");
  return std::move(value.get_ref<JsonValue::object_t&>());
}

// check_time reads a record time. Import replaces every record time with a fresh one, yet a time
// that does not parse still fails the import: the record is malformed.
Read<void> check_time(const JsonValue& value) {
  if (!value.is_string()) {
    return invalid_type(value, "an RFC 3339 formatted date and time string");
  }
  auto parsed = parse_rfc3339(value.get_ref<const std::string&>(), Rfc3339Syntax::Relaxed);
  if (!parsed) return std::unexpected(std::string(parsed.error().message()));
  return {};
}

Read<RelationshipType> type_from_variant_name(const std::string& name) {
  for (RelationshipType type : kAllRelationshipTypes) {
    if (name == variant_name(type)) return type;
  }
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `Semantic`, `Hierarchical`, `Temporal`, `Causal`, "
      "`Associative`",
      name));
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

// RecordShape describes a record that may come as an object with named members or as an array of
// its fields in declaration order.
template <class Record, size_t N>
struct RecordShape {
  std::string_view struct_name;
  std::array<std::string_view, N> fields;  // declaration order
  Read<void> (*read_field)(size_t field, JsonValue& value, Record& record);
};

template <class Record, size_t N>
Read<Record> read_record(JsonValue& value, const RecordShape<Record, N>& shape) {
  Record record{};
  if (value.is_object()) {
    std::bitset<N> seen;
    // The object's members come in name order, so that is the order faults are met in.
    for (auto& [name, member] : value.get_ref<JsonValue::object_t&>()) {
      for (size_t field = 0; field < N; ++field) {
        if (name != shape.fields[field]) continue;
        auto read = shape.read_field(field, member, record);
        if (!read) return std::unexpected(std::move(read).error());
        seen.set(field);
        break;
      }
    }
    for (size_t field = 0; field < N; ++field) {
      if (!seen.test(field)) {
        return std::unexpected(fmt::format("missing field `{}`", shape.fields[field]));
      }
    }
    return record;
  }
  if (value.is_array()) {
    auto& elements = value.get_ref<JsonValue::array_t&>();
    for (size_t field = 0; field < N; ++field) {
      if (field >= elements.size()) {
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                           field, shape.struct_name, N));
      }
      auto read = shape.read_field(field, elements[field], record);
      if (!read) return std::unexpected(std::move(read).error());
    }
    if (elements.size() > N) {
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
    }
    return record;
  }
  return invalid_type(value, fmt::format("struct {}", shape.struct_name));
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

Read<void> read_vector_field(size_t field, JsonValue& value, ImportedVector& vector) {
  switch (field) {
    case 0:  // "id": the member name is the identifier
      return check_string(value);
    case 1:
      return store(read_embedding(value), vector.embedding);
    case 2:
      return store(read_metadata(value), vector.metadata);
    default:  // "created_at", "updated_at"
      return check_time(value);
  }
}

Read<void> read_relationship_field(size_t field, JsonValue& value,
                                   ImportedRelationship& relationship) {
  switch (field) {
    case 0:  // "id": every imported relationship gets a new one
      return check_string(value);
    case 1:
      return store(read_string(value), relationship.source_id);
    case 2:
      return store(read_string(value), relationship.target_id);
    case 3:
      return store(read_relationship_type(value), relationship.relationship_type);
    case 4:
      return store(read_f32(value), relationship.strength);
    case 5:
      return store(read_metadata(value), relationship.metadata);
    default:  // "created_at", "updated_at"
      return check_time(value);
  }
}

constexpr RecordShape<ImportedVector, 5> kVectorShape{
    "SerializableQuarnVector",
    {"id", "embedding", "metadata", "created_at", "updated_at"},
    read_vector_field,
};

constexpr RecordShape<ImportedRelationship, 8> kRelationshipShape{
    "QuarnRelationship",
    {"id", "source_id", "target_id", "relationship_type", "strength", "metadata", "created_at",
     "updated_at"},
    read_relationship_field,
};

Read<std::vector<ImportedVector>> read_vectors(JsonValue& section) {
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

Read<std::vector<ImportedRelationship>> read_relationships(JsonValue& section) {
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

std::unexpected<CoreError> missing_section(const char* section) {
  return std::unexpected(CoreError::invalid_parameter(section, "missing from import data"));
}

}  // namespace

SerializableQuarnVector SerializableQuarnVector::from_vector(const QuarnVector& vector) {
  return SerializableQuarnVector{vector.id, vector.embedding, vector.metadata, vector.created_at,
                                 vector.updated_at};
}

JsonValue build_export_document(std::vector<SerializableQuarnVector> vectors,
                                std::vector<QuarnRelationship> relationships,
                                const ExportStatistics& statistics, Timestamp exported_at) {
  JsonValue::object_t stats;
  stats.emplace("dimension", statistics.dimension ? JsonValue(*statistics.dimension) : JsonValue());
  stats.emplace("relationship_count", JsonValue(statistics.relationship_count));
  stats.emplace("vector_count", JsonValue(statistics.vector_count));

  // The copies come in hash-map order; sorted first, each one is appended at the end of the
  // sorted object instead of walking the tree from its root, a cache miss per level.
  std::sort(vectors.begin(), vectors.end(),
            [](const SerializableQuarnVector& a, const SerializableQuarnVector& b) {
              return a.id < b.id;
            });
  JsonValue::object_t vector_objects;
  for (SerializableQuarnVector& vector : vectors) {
    std::string id = vector.id;
    vector_objects.emplace_hint(vector_objects.end(), std::move(id),
                                vector_to_json(std::move(vector)));
  }
  JsonValue::array_t relationship_objects;
  relationship_objects.reserve(relationships.size());
  for (QuarnRelationship& relationship : relationships) {
    relationship_objects.push_back(relationship_to_json(std::move(relationship)));
  }

  JsonValue::object_t document;
  document.emplace("exported_at", format_rfc3339(exported_at, UtcDesignator::PlusZero));
  document.emplace("relationships", std::move(relationship_objects));
  document.emplace("statistics", std::move(stats));
  document.emplace("vectors", std::move(vector_objects));
  document.emplace("version", std::string(kModuleVersion));
  return JsonValue(std::move(document));
}

Result<ImportDocument> read_import_document(JsonValue data) {
  if (!data.is_object()) return missing_section("vectors");
  auto& members = data.get_ref<JsonValue::object_t&>();
  auto vectors_section = members.find("vectors");
  if (vectors_section == members.end()) return missing_section("vectors");
  auto vectors = read_vectors(vectors_section->second);
  if (!vectors) return std::unexpected(CoreError::serialization(std::move(vectors).error()));

  auto relationships_section = members.find("relationships");
  if (relationships_section == members.end()) return missing_section("relationships");
  auto relationships = read_relationships(relationships_section->second);
  if (!relationships) {
    return std::unexpected(CoreError::serialization(std::move(relationships).error()));
  }
  return ImportDocument{std::move(*vectors), std::move(*relationships)};
}

std::string describe_json_value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
      return "null";
    case JsonValue::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case JsonValue::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get_ref<const JsonValue::number_unsigned_t&>());
    case JsonValue::value_t::number_integer:
      return fmt::format("integer `{}`", value.get_ref<const JsonValue::number_integer_t&>());
    case JsonValue::value_t::number_float:
      return fmt::format("floating point `{}`",
                         plain_decimal(value.get_ref<const JsonValue::number_float_t&>()));
    case JsonValue::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case JsonValue::value_t::array:
      return "sequence";
    case JsonValue::value_t::object:
      return "map";
    case JsonValue::value_t::binary:
      return "byte array";
  }
  return "null";
}

}  // namespace quarndb
