// The error values of the core: ValidationError (a rejected input) and CoreError (the error of
// every core operation). Both render their fixed message through `message()`.
//
//   CoreError e = CoreError::validation(ValidationError::dimension_mismatch(3, 4));
//   e.message() == "Validation error: Dimension mismatch: expected 3, got 4"
//
// Compatibility surface. These are kept byte for byte on purpose, because callers and stored
// exports depend on them; changing one is a breaking change for users, never a tidy-up:
// - every message text here and in the import reader (import_document.cpp, with the value
//   descriptions of json_value_description.cpp and the date-time texts of rfc3339.cpp), since
//   programs match on them;
// - the Python classes' "builtins." qualified names (python/src), which code checks and prints;
// - the RUST_LOG and RUST_LOG_STYLE syntax (logging/log_directives.hpp), which deployed settings
//   rely on;
// - the export document's shape (export_document.hpp), since documents stored earlier must still
//   import.
// Tests pin each of them down: one of those tests failing means a change users would see.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quarndb {

// ValidationError is a malformed input value: an identifier, embedding, strength or query.
class ValidationError {
 public:
  enum class Kind : uint8_t {
    EmptyVectorId,
    InvalidVectorId,
    EmptyEmbedding,
    DimensionMismatch,
    InvalidStrength,
    SelfReference,
    InvalidSearchParameter,
  };

  static ValidationError empty_vector_id() { return ValidationError(Kind::EmptyVectorId); }
  static ValidationError invalid_vector_id(std::string id) {
    return ValidationError(Kind::InvalidVectorId, std::move(id));
  }
  static ValidationError empty_embedding() { return ValidationError(Kind::EmptyEmbedding); }
  static ValidationError dimension_mismatch(uint64_t expected, uint64_t actual) {
    ValidationError e(Kind::DimensionMismatch);
    e.expected_ = expected;
    e.actual_ = actual;
    return e;
  }
  static ValidationError invalid_strength(float strength) {
    ValidationError e(Kind::InvalidStrength);
    e.strength_ = strength;
    return e;
  }
  static ValidationError self_reference(std::string id) {
    return ValidationError(Kind::SelfReference, std::move(id));
  }
  static ValidationError invalid_search_parameter(std::string message) {
    return ValidationError(Kind::InvalidSearchParameter, std::move(message));
  }
  // non_finite_embedding names the first NaN or infinite element of an embedding or query. It is
  // an invalid search parameter by kind and text, on add as on search: callers match that message.
  static ValidationError non_finite_embedding(float value);

  Kind kind() const { return kind_; }
  // The identifier (InvalidVectorId, SelfReference) or message (InvalidSearchParameter).
  const std::string& text() const { return text_; }
  uint64_t expected() const { return expected_; }
  uint64_t actual() const { return actual_; }
  float strength() const { return strength_; }

  std::string message() const;

 private:
  explicit ValidationError(Kind kind, std::string text = {})
      : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  uint64_t expected_ = 0;
  uint64_t actual_ = 0;
  float strength_ = 0.0f;
};

// CoreError is the error of every core operation; at the Python boundary it becomes RuntimeError
// with the method's prefix in front of `message()`.
class CoreError {
 public:
  enum class Kind : uint8_t {
    VectorNotFound,
    RelationshipNotFound,
    Validation,
    InvalidParameter,
    Serialization,
    Io,
    InvalidOperation,
    Internal,
  };

  static CoreError vector_not_found(std::string id) {
    return CoreError(Kind::VectorNotFound, std::move(id));
  }
  static CoreError relationship_not_found(std::string source, std::string target) {
    return CoreError(Kind::RelationshipNotFound, std::move(source), std::move(target));
  }
  static CoreError validation(ValidationError error) {
    CoreError e(Kind::Validation);
    e.validation_ = std::move(error);
    return e;
  }
  static CoreError invalid_parameter(std::string parameter, std::string message) {
    return CoreError(Kind::InvalidParameter, std::move(parameter), std::move(message));
  }
  static CoreError serialization(std::string message) {
    return CoreError(Kind::Serialization, std::move(message));
  }
  static CoreError io(std::string message) { return CoreError(Kind::Io, std::move(message)); }
  static CoreError invalid_operation(std::string operation, std::string message) {
    return CoreError(Kind::InvalidOperation, std::move(operation), std::move(message));
  }
  static CoreError internal(std::string message) {
    return CoreError(Kind::Internal, std::move(message));
  }

  Kind kind() const { return kind_; }
  // First field: the identifier, source, parameter, operation or message, depending on the kind.
  const std::string& first() const { return first_; }
  // Second field: the target or message of the two-field kinds.
  const std::string& second() const { return second_; }
  // The wrapped ValidationError; meaningful only for Kind::Validation.
  const ValidationError& validation_error() const { return validation_; }

  std::string message() const;

 private:
  explicit CoreError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  std::string first_;
  std::string second_;
  ValidationError validation_ = ValidationError::empty_vector_id();
};

}  // namespace quarndb
