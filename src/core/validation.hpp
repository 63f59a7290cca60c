// Input rules shared by the stores: the identifier check and the scaling of embeddings.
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

// first_non_finite returns the first NaN or infinite element, if any.
std::optional<float> first_non_finite(std::span<const float> values);

// normalize_embedding scales the embedding to unit length in place (each element the float nearest
// element / norm), also when its squares overflow or underflow 32 bits; an embedding of zeros (or
// an empty one) stays as it is, and so does one whose squared norm is within a few float ulps of
// 1 at any dimension, so normalising twice changes nothing.
void normalize_embedding(std::span<float> embedding);

}  // namespace quarndb
