#include "core/import_document.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

namespace quarndb {
namespace {

using json = JsonValue;

json vector_record() {
  return json{{"id", "a"},
              {"embedding", {1.0, 0.5}},
              {"metadata", json::object()},
              {"created_at", "2025-01-31T09:05:07Z"},
              {"updated_at", "2025-01-31T09:05:07Z"}};
}

json relationship_record() {
  return json{{"id", "00000000-0000-4000-8000-000000000000"},
              {"source_id", "a"},
              {"target_id", "b"},
              {"relationship_type", "Causal"},
              {"strength", 0.5},
              {"metadata", json::object()},
              {"created_at", "2025-01-31T09:05:07Z"},
              {"updated_at", "2025-01-31T09:05:07Z"}};
}

json document(json vectors, json relationships) {
  return json{{"vectors", std::move(vectors)}, {"relationships", std::move(relationships)}};
}

json with(json record, const char* member, json value) {
  record[member] = std::move(value);
  return record;
}

json without(json record, const char* member) {
  record.erase(member);
  return record;
}

// as_array gives a record's array form: its members in declaration order.
json as_array(const json& record, std::initializer_list<const char*> fields) {
  json array = json::array();
  for (const char* field : fields) array.push_back(record.at(field));
  return array;
}

json vector_array() {
  return as_array(vector_record(), {"id", "embedding", "metadata", "created_at", "updated_at"});
}

json relationship_array() {
  return as_array(relationship_record(), {"id", "source_id", "target_id", "relationship_type",
                                          "strength", "metadata", "created_at", "updated_at"});
}

std::string serialization_message(json data) {
  auto parsed = read_import_document(std::move(data));
  if (parsed) return "(parsed)";
  if (parsed.error().kind() != CoreError::Kind::Serialization) return parsed.error().message();
  return parsed.error().first();
}

// One row per malformed-section message; vectors and relationships are checked separately so
// that each row shows which section the text belongs to.
TEST(ReadImportDocument, SerializationMessages) {
  auto vec = [](json record) { return document(json{{"v", std::move(record)}}, json::array()); };
  auto rel = [](json record) { return document(json::object(), json::array({std::move(record)})); };
  json short_relationship = relationship_array();
  short_relationship.erase(7);
  json long_relationship = relationship_array();
  long_relationship.push_back(1);
  json long_vector = vector_array();
  long_vector.push_back(nullptr);

  struct Case {
    const char* situation;
    json data;
    std::string message;
  };
  const Case cases[] = {
      {"vectors not an object", document(json::array({1}), json::array()),
       "invalid type: sequence, expected a map"},
      {"vector record neither object nor array", vec(5),
       "invalid type: integer `5`, expected struct SerializableQuarnVector"},
      {"relationship record neither object nor array", rel(true),
       "invalid type: boolean `true`, expected struct QuarnRelationship"},
      {"vector member missing", vec(without(vector_record(), "created_at")),
       "missing field `created_at`"},
      {"relationship member missing", rel(without(relationship_record(), "strength")),
       "missing field `strength`"},
      {"short vector array", vec(json::array({"a", {1.0}, json::object()})),
       "invalid length 3, expected struct SerializableQuarnVector with 5 elements"},
      {"empty vector array", vec(json::array()),
       "invalid length 0, expected struct SerializableQuarnVector with 5 elements"},
      {"short relationship array", rel(short_relationship),
       "invalid length 7, expected struct QuarnRelationship with 8 elements"},
      {"long vector array", vec(long_vector), "invalid length 6, expected fewer elements in array"},
      {"long relationship array", rel(long_relationship),
       "invalid length 9, expected fewer elements in array"},
      {"vector id not a string", vec(with(vector_record(), "id", 1)),
       "invalid type: integer `1`, expected a string"},
      {"source_id not a string", rel(with(relationship_record(), "source_id", nullptr)),
       "invalid type: null, expected a string"},
      {"target_id not a string", rel(with(relationship_record(), "target_id", json::array())),
       "invalid type: sequence, expected a string"},
      {"relationship id not a string", rel(with(relationship_record(), "id", -7)),
       "invalid type: integer `-7`, expected a string"},
      {"embedding not an array", vec(with(vector_record(), "embedding", "x")),
       "invalid type: string \"x\", expected a sequence"},
      {"relationships not an array", document(json::object(), json::object()),
       "invalid type: map, expected a sequence"},
      {"embedding element not a number", vec(with(vector_record(), "embedding", {1, "2"})),
       "invalid type: string \"2\", expected f32"},
      {"embedding element null", vec(with(vector_record(), "embedding", {nullptr})),
       "invalid type: null, expected f32"},
      {"strength not a number", rel(with(relationship_record(), "strength", true)),
       "invalid type: boolean `true`, expected f32"},
      {"vector metadata not an object", vec(with(vector_record(), "metadata", json::array())),
       "invalid type: sequence, expected a map"},
      {"relationship metadata not an object", rel(with(relationship_record(), "metadata", 1.5)),
       "invalid type: floating point `1.5`, expected a map"},
      {"created_at not a string", vec(with(vector_record(), "created_at", 5)),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"updated_at a plain word", vec(with(vector_record(), "updated_at", "yesterday")),
       "input contains invalid characters"},
      {"created_at without time", rel(with(relationship_record(), "created_at", "2024-03-01")),
       "premature end of input"},
      {"updated_at with trailing text",
       rel(with(relationship_record(), "updated_at", "2024-03-01T00:00:00Z!")), "trailing input"},
      {"created_at month 13", vec(with(vector_record(), "created_at", "2024-13-01T00:00:00Z")),
       "input is out of range"},
      {"relationship_type neither string nor object",
       rel(with(relationship_record(), "relationship_type", 3)),
       "invalid type: integer `3`, expected string or map"},
      {"relationship_type an empty object",
       rel(with(relationship_record(), "relationship_type", json::object())),
       "invalid value: map, expected map with a single key"},
      {"relationship_type an object of two members",
       rel(with(relationship_record(), "relationship_type",
                json{{"Causal", nullptr}, {"Semantic", nullptr}})),
       "invalid value: map, expected map with a single key"},
      {"relationship_type in lower case",
       rel(with(relationship_record(), "relationship_type", "semantic")),
       "unknown variant `semantic`, expected one of `Semantic`, `Hierarchical`, `Temporal`, "
       "`Causal`, `Associative`"},
      {"relationship_type object naming no variant",
       rel(with(relationship_record(), "relationship_type", json{{"Friend", 1}})),
       "unknown variant `Friend`, expected one of `Semantic`, `Hierarchical`, `Temporal`, "
       "`Causal`, `Associative`"},
      {"relationship_type object with a value",
       rel(with(relationship_record(), "relationship_type", json{{"Semantic", 1}})),
       "invalid type: integer `1`, expected unit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialization_message(c.data), c.message) << c.situation;
  }
}

TEST(ReadImportDocument, FaultsAreMetInReadingOrder) {
  auto vec = [](json record) { return document(json{{"v", std::move(record)}}, json::array()); };
  auto rel = [](json record) { return document(json::object(), json::array({std::move(record)})); };
  json bad_type_and_metadata =
      with(with(relationship_record(), "relationship_type", 3), "metadata", 4);
  json bad_type_and_metadata_array = relationship_array();
  bad_type_and_metadata_array[3] = 3;
  bad_type_and_metadata_array[5] = 4;
  json long_array_bad_element = vector_array();
  long_array_bad_element[1] = "x";
  long_array_bad_element.push_back(0);

  struct Case {
    const char* situation;
    json data;
    std::string message;
  };
  const Case cases[] = {
      // Object members are read in name order: "metadata" before "relationship_type".
      {"object form", rel(bad_type_and_metadata), "invalid type: integer `4`, expected a map"},
      // Array elements are read in declaration order: the type (4th) before the metadata (6th).
      {"array form", rel(bad_type_and_metadata_array),
       "invalid type: integer `3`, expected string or map"},
      // A bad element is met before the array's excess length.
      {"long array with a bad element", vec(long_array_bad_element),
       "invalid type: string \"x\", expected a sequence"},
      // Missing members are reported after every present one was read.
      {"missing and malformed", vec(with(without(vector_record(), "created_at"), "updated_at", 1)),
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
      // Of several missing members, the first in declaration order.
      {"several missing", vec(without(without(vector_record(), "metadata"), "id")),
       "missing field `id`"},
      {"several missing relationship members",
       rel(without(without(relationship_record(), "updated_at"), "target_id")),
       "missing field `target_id`"},
      // Vectors are read in name order.
      {"vectors in name order",
       document(json{{"b", with(vector_record(), "id", 2)}, {"a", with(vector_record(), "id", 1)}},
                json::array()),
       "invalid type: integer `1`, expected a string"},
      // Relationships are read in array order.
      {"relationships in array order",
       document(json::object(), json::array({with(relationship_record(), "strength", "s"),
                                             with(relationship_record(), "source_id", 9)})),
       "invalid type: string \"s\", expected f32"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialization_message(c.data), c.message) << c.situation;
  }
}

TEST(ReadImportDocument, MissingSections) {
  struct Case {
    json data;
    std::optional<CoreError::Kind> kind;
    std::string message;
  };
  const Case cases[] = {
      {json::array(), CoreError::Kind::InvalidParameter,
       "Invalid parameter: vectors = missing from import data"},
      {json(nullptr), CoreError::Kind::InvalidParameter,
       "Invalid parameter: vectors = missing from import data"},
      {json{{"relationships", json::array()}}, CoreError::Kind::InvalidParameter,
       "Invalid parameter: vectors = missing from import data"},
      {json{{"vectors", json::object()}}, CoreError::Kind::InvalidParameter,
       "Invalid parameter: relationships = missing from import data"},
      // The vectors are read before the relationships section is looked up.
      {json{{"vectors", json{{"a", 1}}}}, CoreError::Kind::Serialization,
       "Serialization error: invalid type: integer `1`, expected struct SerializableQuarnVector"},
      {json{{"vectors", json::object()}, {"relationships", json::array()}, {"version", 7}},
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto parsed = read_import_document(c.data);
    ASSERT_EQ(parsed.has_value(), !c.kind.has_value()) << c.data.dump();
    if (!parsed) {
      EXPECT_EQ(parsed.error().kind(), *c.kind) << c.data.dump();
      EXPECT_EQ(parsed.error().message(), c.message) << c.data.dump();
    }
  }
}

TEST(ReadImportDocument, AcceptsBothRecordFormsAndKeepsWhatImportUses) {
  json named_b = with(vector_record(), "id", "b");
  named_b["extra"] = "ignored";
  named_b["created_at"] = "2024-03-01 12:00:00 utc ";
  named_b["metadata"] = json{{"k", json::array({1, "x"})}};
  json typed_object = with(relationship_record(), "relationship_type", json{{"Semantic", nullptr}});
  typed_object["updated_at"] = "2024-03-01t12:00:00+0200";
  typed_object["metadata"] = json{{"why", "test"}};
  json array_form = relationship_array();
  array_form[3] = "Temporal";
  array_form[4] = 1;

  auto parsed =
      read_import_document(json{{"vectors", json{{"a", named_b}, {"c", vector_array()}}},
                                {"relationships", json::array({typed_object, array_form})},
                                {"statistics", "not read"}});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_EQ(parsed->vectors.size(), 2u);
  // The member name is the identifier, whatever the record's "id" says.
  EXPECT_EQ(parsed->vectors[0].id, "a");
  EXPECT_EQ(parsed->vectors[0].embedding, (std::vector<float>{1.0f, 0.5f}));
  EXPECT_EQ(json(parsed->vectors[0].metadata->values()), (json{{"k", json::array({1, "x"})}}));
  EXPECT_EQ(parsed->vectors[1].id, "c");
  ASSERT_EQ(parsed->relationships.size(), 2u);
  EXPECT_EQ(parsed->relationships[0].relationship_type, RelationshipType::Semantic);
  EXPECT_EQ(parsed->relationships[0].source_id, "a");
  EXPECT_EQ(parsed->relationships[0].target_id, "b");
  EXPECT_EQ(json(parsed->relationships[0].metadata->values()), (json{{"why", "test"}}));
  EXPECT_EQ(parsed->relationships[1].relationship_type, RelationshipType::Temporal);
  EXPECT_EQ(parsed->relationships[1].strength, 1.0f);
}

TEST(ReadImportDocument, NumbersBecomeTheNearestFloat) {
  const double kFloatMax = FLT_MAX;
  const float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    json number;
    float expected;
  };
  const Case cases[] = {
      {json(3u), 3.0f},
      {json(-2), -2.0f},
      {json(0.1), 0.1f},
      {json(double(0.8f)), 0.8f},
      {json(-0.0), -0.0f},
      {json(16'777'217u), 16'777'216.0f},
      {json(std::numeric_limits<uint64_t>::max()), 18446744073709551616.0f},
      {json(std::numeric_limits<int64_t>::min()), -9223372036854775808.0f},
      {json(1e-46), 0.0f},
      {json(double(std::numeric_limits<float>::denorm_min())),
       std::numeric_limits<float>::denorm_min()},
      {json(kFloatMax), FLT_MAX},
      // Past FLT_MAX but nearer to it than to 2^128: still FLT_MAX.
      {json(0x1.fffffefffffffp127), FLT_MAX},
      // Halfway to 2^128 and beyond: infinity.
      {json(0x1.ffffffp127), kInf},
      {json(1e300), kInf},
      {json(-1e300), -kInf},
  };
  for (const Case& c : cases) {
    auto vectors = json{{"v", with(vector_record(), "embedding", json::array({c.number}))}};
    auto relationships = json::array({with(relationship_record(), "strength", c.number)});
    auto parsed = read_import_document(document(vectors, relationships));
    ASSERT_TRUE(parsed.has_value()) << c.number.dump();
    EXPECT_EQ(std::bit_cast<uint32_t>(parsed->vectors[0].embedding[0]),
              std::bit_cast<uint32_t>(c.expected))
        << c.number.dump();
    EXPECT_EQ(std::bit_cast<uint32_t>(parsed->relationships[0].strength),
              std::bit_cast<uint32_t>(c.expected))
        << c.number.dump();
  }
}

}  // namespace
}  // namespace quarndb
