#include "core/errors.hpp"

#include <fmt/format.h>

#include "core/number_text.hpp"

namespace quarndb {

ValidationError ValidationError::non_finite_embedding(float value) {
  return ValidationError(Kind::InvalidSearchParameter,
                         "Embedding contains non-finite value: " + format_float(value));
}

std::string ValidationError::message() const {
  switch (kind_) {
    case Kind::EmptyVectorId:
      return "Empty vector ID";
    case Kind::InvalidVectorId:
      return fmt::format("Invalid vector ID: {} (contains invalid characters)", text_);
    case Kind::EmptyEmbedding:
      return "Empty embedding vector";
    case Kind::DimensionMismatch:
      return fmt::format("Dimension mismatch: expected {}, got {}", expected_, actual_);
    case Kind::InvalidStrength:
      return fmt::format("Invalid relationship strength: {} (must be between 0.0 and 1.0)",
                         format_float(strength_));
    case Kind::SelfReference:
      return fmt::format("Self-referencing relationship: {}", text_);
    case Kind::InvalidSearchParameter:
      return fmt::format("Invalid search parameter: {}", text_);
  }
  return {};
}

std::string CoreError::message() const {
  switch (kind_) {
    case Kind::VectorNotFound:
      return "Vector not found: " + first_;
    case Kind::RelationshipNotFound:
      return fmt::format("Relationship not found: {} -> {}", first_, second_);
    case Kind::Validation:
      return "Validation error: " + validation_.message();
    case Kind::InvalidParameter:
      return fmt::format("Invalid parameter: {} = {}", first_, second_);
    case Kind::Serialization:
      return "Serialization error: " + first_;
    case Kind::Io:
      return "IO error: " + first_;
    case Kind::InvalidOperation:
      return fmt::format("Invalid operation: {} - {}", first_, second_);
    case Kind::Internal:
      return "Internal error: " + first_;
  }
  return {};
}

}  // namespace quarndb
