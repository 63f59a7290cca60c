// Cosine similarity from its parts: the norm kept with an embedding, the dot product of two
// embeddings given their kept norms, and the quotient of the two. The scan, the expansion,
// `cosine_similarity` and the similarity analyzer all score through these, so a stored vector
// scores the same everywhere.
//
//   const float na = embedding_norm(a), nb = embedding_norm(b);
//   const float s = cosine_from(cosine_dot(a.data(), na, b.data(), nb, a.size()), na, nb);
//
// An embedding whose squared norm a float holds (every embedding of ordinary magnitude) keeps the
// square root of that squared norm under the similarity kernel, and its dot products are the
// kernel's: its scores are the plain float formula's, bit for bit. An embedding whose squared norm
// overflows or underflows a float (elements above about 1e19, or all of them below about 1e-19)
// would score 0 or NaN that way, so it is treated as its copy scaled by the power of two that brings
// its largest magnitude into [0.5, 1): its kept norm is that copy's norm, negated to mark it, and
// its dot products are summed in double precision (where no product of floats overflows or
// underflows) and scaled alike. The quotient is then the cosine for every finite embedding.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace quarndb {

// embedding_norm is the norm kept with an embedding: the square root of its squared norm, 0 for
// zeros, or for an embedding of extreme magnitude the negated norm of its scaled copy.
float embedding_norm(std::span<const float> embedding);

// cosine_dot is the dot product of a and b (n floats each) that cosine_from divides by their kept
// norms: the kernel's dot product when neither norm is marked as scaled.
float cosine_dot(const float* a, float a_norm, const float* b, float b_norm, size_t n);

// cosine_from divides a cosine_dot by both kept norms; zeros on either side score +0.
inline float cosine_from(float dot, float a_norm, float b_norm) {
  if (a_norm == 0.0f || b_norm == 0.0f) return 0.0f;
  return dot / (std::fabs(a_norm) * std::fabs(b_norm));
}

}  // namespace quarndb
