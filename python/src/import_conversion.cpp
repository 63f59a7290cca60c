#include "import_conversion.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/number_text.hpp"
#include "errors.hpp"
#include "json_conversion.hpp"
#include "py_values.hpp"

namespace quarndb::py {
namespace {

// Converted is a value in its JSON form, released before it is destroyed (memory may be out).
struct Converted {
  JsonValue value;
  ~Converted() { release_tree(value); }
};

// discard converts a value import ignores: its conversion's errors and Python code still count.
void discard(PyObject* value, size_t depth_left) {
  const Converted converted{py_to_json_value(value, depth_left)};
}

// as_json reads a field from its value's JSON form with the core's reader of that field.
template <class Record>
ImportRead<void> as_json(ImportRead<void> (*read)(JsonValue&, Record&), PyObject* value,
                         Record& record, size_t depth_left) {
  Converted converted{py_to_json_value(value, depth_left)};
  return read(converted.value, record);
}

// exact_text is the text of an exact str; nothing for anything else, or for a str that does not
// encode (its conversion meets the same error again and raises it).
std::optional<std::string_view> exact_text(PyObject* object) {
  if (!PyUnicode_CheckExact(object)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    clear_ordinary_failure();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<size_t>(size));
}

// f32_of reads a number into a float as the core's reader does; an exact float goes straight, a
// non-finite one reading as the null it converts to.
ImportRead<float> f32_of(PyObject* object, size_t depth_left) {
  if (PyFloat_CheckExact(object)) {
    const double value = PyFloat_AS_DOUBLE(object);
    if (std::isfinite(value)) return narrow_to_float32(value);
  }
  const Converted converted{py_to_json_value(object, depth_left)};
  return read_f32(converted.value);
}

// read_embedding reads a list of numbers; every element is converted, also after a faulty one.
ImportRead<std::vector<float>> read_embedding(PyObject* list, size_t depth_left) {
  enter_py_container(depth_left);
  std::vector<float> embedding;
  embedding.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
  std::optional<std::string> fault;
  for_each_list_item(list, [&](PyObject* item) {
    ImportRead<float> number = f32_of(item, depth_left);
    if (fault) return;
    if (number) {
      embedding.push_back(*number);
    } else {
      fault = std::move(number).error();
    }
  });
  if (fault) return std::unexpected(std::move(*fault));
  return embedding;
}

// metadata_field packs a dict as add_vector does, under the same depth limit.
template <class Record, size_t N>
ImportRead<void> metadata_field(const RecordShape<Record, N>& shape, size_t field, PyObject* value,
                                Record& record, size_t depth_left) {
  if (PyDict_CheckExact(value)) {
    record.metadata = py_dict_to_metadata_record(value);
    return {};
  }
  return as_json(shape.fields[field].read, value, record,
                 PyDict_Check(value) ? kMaxMetadataDepth : depth_left);
}

ImportRead<void> read_vector_field(size_t field, PyObject* value, ImportedVector& vector,
                                   size_t depth_left) {
  // The fields of kVectorShape: id, embedding, metadata, created_at, updated_at.
  switch (field) {
    case 0:
      if (exact_text(value)) return {};
      break;
    case 1:
      if (PyList_CheckExact(value)) {
        ImportRead<std::vector<float>> embedding = read_embedding(value, depth_left);
        if (!embedding) return std::unexpected(std::move(embedding).error());
        vector.embedding = std::move(*embedding);
        return {};
      }
      break;
    case 2:
      return metadata_field(kVectorShape, field, value, vector, depth_left);
    default:
      if (const std::optional<std::string_view> text = exact_text(value)) {
        return check_time_text(*text);
      }
  }
  return as_json(kVectorShape.fields[field].read, value, vector, depth_left);
}

ImportRead<void> read_relationship_field(size_t field, PyObject* value,
                                         ImportedRelationship& relationship, size_t depth_left) {
  // The fields of kRelationshipShape: id, source_id, target_id, relationship_type, strength,
  // metadata, created_at, updated_at.
  const std::optional<std::string_view> text = exact_text(value);
  switch (field) {
    case 0:
      if (text) return {};
      break;
    case 1:
    case 2:
      if (text) {
        (field == 1 ? relationship.source_id : relationship.target_id) = std::string(*text);
        return {};
      }
      break;
    case 3:
      if (text) {
        ImportRead<RelationshipType> type = type_from_variant_name(*text);
        if (!type) return std::unexpected(std::move(type).error());
        relationship.relationship_type = *type;
        return {};
      }
      break;
    case 4:
      if (PyFloat_CheckExact(value)) {
        ImportRead<float> strength = f32_of(value, depth_left);
        if (!strength) return std::unexpected(std::move(strength).error());
        relationship.strength = *strength;
        return {};
      }
      break;
    case 5:
      return metadata_field(kRelationshipShape, field, value, relationship, depth_left);
    default:
      if (text) return check_time_text(*text);
  }
  return as_json(kRelationshipShape.fields[field].read, value, relationship, depth_left);
}

// read_record reads one record from a dict or a list as RecordReading takes it; any other value
// is read from its JSON form by the core.
template <class Record, size_t N, class ReadField>
ImportRead<Record> read_py_record(PyObject* value, const RecordShape<Record, N>& shape,
                                  size_t depth_left, ReadField read_field) {
  RecordReading<Record, N> reading(shape);
  if (PyDict_CheckExact(value)) {
    enter_py_container(depth_left);
    for_each_dict_item(value, [&](PyRef& key, PyObject* member) {
      if (!PyUnicode_Check(key.get())) raise_conversion_error(key.get(), "PyString");
      const std::optional<size_t> field = reading.field(utf8_of(key.get()));
      if (!field) return discard(member, depth_left);
      reading.read(*field, read_field(*field, member, reading.record(), depth_left));
    });
    return std::move(reading).finish_object();
  }
  if (PyList_CheckExact(value)) {
    enter_py_container(depth_left);
    size_t next = 0;
    const size_t length = for_each_list_item(value, [&](PyObject* element) {
      const size_t field = next++;
      if (field >= N) return discard(element, depth_left);
      reading.read(field, read_field(field, element, reading.record(), depth_left));
    });
    return std::move(reading).finish_array(length);
  }
  Converted converted{py_to_json_value(value, depth_left)};
  return read_record(converted.value, shape);
}

// read_vectors reads the "vectors" section. A document's object lists its members by the bytes of
// their names, a later member of the same text replacing an earlier one, and that is the order the
// first malformed record is found in.
ImportRead<std::vector<ImportedVector>> read_py_vectors(PyObject* section, size_t depth_left) {
  if (!PyDict_CheckExact(section)) {
    Converted converted{py_to_json_value(section, depth_left)};
    return read_vectors(converted.value);
  }
  enter_py_container(depth_left);
  struct Named {
    std::string name;
    ImportRead<ImportedVector> record;
  };
  std::vector<Named> read;
  read.reserve(static_cast<size_t>(PyDict_GET_SIZE(section)));
  for_each_dict_item(section, [&](PyRef& key, PyObject* value) {
    if (!PyUnicode_Check(key.get())) raise_conversion_error(key.get(), "PyString");
    std::string name(utf8_of(key.get()));
    read.push_back({std::move(name), read_py_record(value, kVectorShape, depth_left,
                                                    read_vector_field)});
  });
  std::stable_sort(read.begin(), read.end(),
                   [](const Named& a, const Named& b) { return a.name < b.name; });
  std::vector<ImportedVector> vectors;
  vectors.reserve(read.size());
  for (size_t i = 0; i < read.size(); ++i) {
    if (i + 1 < read.size() && read[i + 1].name == read[i].name) continue;
    if (!read[i].record) return std::unexpected(std::move(read[i].record).error());
    read[i].record->id = std::move(read[i].name);
    vectors.push_back(std::move(*read[i].record));
  }
  return vectors;
}

// read_relationships reads the "relationships" section; the first malformed record in list
// order is its fault.
ImportRead<std::vector<ImportedRelationship>> read_py_relationships(PyObject* section,
                                                                    size_t depth_left) {
  if (!PyList_CheckExact(section)) {
    Converted converted{py_to_json_value(section, depth_left)};
    return read_relationships(converted.value);
  }
  enter_py_container(depth_left);
  std::vector<ImportedRelationship> relationships;
  relationships.reserve(static_cast<size_t>(PyList_GET_SIZE(section)));
  std::optional<std::string> fault;
  for_each_list_item(section, [&](PyObject* value) {
    ImportRead<ImportedRelationship> relationship =
        read_py_record(value, kRelationshipShape, depth_left, read_relationship_field);
    if (fault) return;
    if (relationship) {
      relationships.push_back(std::move(*relationship));
    } else {
      fault = std::move(relationship).error();
    }
  });
  if (fault) return std::unexpected(std::move(*fault));
  return relationships;
}

}  // namespace

Result<ImportDocument> py_dict_to_import_document(PyObject* data) {
  size_t depth_left = kMaxDocumentDepth;
  enter_py_container(depth_left);
  // A later member of the same text replaces an earlier one, as in a document's object.
  bool have_vectors = false;
  bool have_relationships = false;
  ImportRead<std::vector<ImportedVector>> vectors;
  ImportRead<std::vector<ImportedRelationship>> relationships;
  for_each_dict_item(data, [&](PyRef& key, PyObject* value) {
    if (!PyUnicode_Check(key.get())) raise_conversion_error(key.get(), "PyString");
    const std::string_view name = utf8_of(key.get());
    if (name == "vectors") {
      vectors = read_py_vectors(value, depth_left);
      have_vectors = true;
    } else if (name == "relationships") {
      relationships = read_py_relationships(value, depth_left);
      have_relationships = true;
    } else {
      discard(value, depth_left);
    }
  });
  // The core's reading order: vectors, then relationships.
  if (!have_vectors) return std::unexpected(missing_section("vectors"));
  if (!vectors) return std::unexpected(CoreError::serialization(std::move(vectors).error()));
  if (!have_relationships) return std::unexpected(missing_section("relationships"));
  if (!relationships) {
    return std::unexpected(CoreError::serialization(std::move(relationships).error()));
  }
  return ImportDocument{std::move(*vectors), std::move(*relationships)};
}

}  // namespace quarndb::py
