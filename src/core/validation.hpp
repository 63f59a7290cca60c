// Input rules shared by the stores and the search: the identifier and embedding checks and the
// scaling of embeddings.
//
//   if (auto error = validate_vector_id(id)) return std::unexpected(CoreError::validation(*error));
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/errors.hpp"

namespace quarndb {

// validate_vector_id rejects the empty identifier and one holding U+0000, a line feed or a carriage
// return; every other text is a valid identifier.
std::optional<ValidationError> validate_vector_id(std::string_view id);

// validate_embedding rejects an embedding (or query) without elements, then one holding a NaN or
// infinite element, naming the first such element; every other embedding is valid.
std::optional<ValidationError> validate_embedding(std::span<const float> embedding);

// normalize_embedding scales the embedding to unit length in place (each element the float nearest
// element / norm), also when its squares overflow or underflow 32 bits; an embedding of zeros (or
// an empty one) stays as it is, and so does one whose squared norm is within a few float ulps of
// 1 at any dimension, so normalising twice changes nothing.
void normalize_embedding(std::span<float> embedding);

}  // namespace quarndb
