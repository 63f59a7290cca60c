#include "core/search_engine.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/best_candidates.hpp"
#include "core/relationship_storage.hpp"
#include "core/similarity_kernel.hpp"
#include "core/validation.hpp"
#include "core/vector_storage.hpp"

namespace quarndb {
namespace {

// ScaledQuery is the query's part of every cosine similarity: the square root of its squared norm,
// zero when the query is of zeros.
struct ScaledQuery {
  std::span<const float> values;
  float norm = 0.0f;
};

// scale_query computes the query's norm with the similarity kernel. A query whose squared norm
// overflows or underflows 32 bits (elements above about 1e19, or all below about 1e-19) would
// score 0 or nothing against every vector, so it is divided by its largest magnitude first, the
// same direction at a length the kernel can square; `storage` holds that copy. Every other query
// is used exactly as given, so its scores do not move.
ScaledQuery scale_query(std::span<const float> query, std::vector<float>& storage) {
  const float squared = dot_product(query.data(), query.data(), query.size());
  if (!std::isinf(squared) && !(squared < FLT_MIN)) return {query, std::sqrt(squared)};
  float largest = 0.0f;
  for (float v : query) largest = std::fmax(largest, std::fabs(v));
  if (!(largest > 0.0f)) return {query, 0.0f};
  storage.assign(query.begin(), query.end());
  similarity_kernel().divide(storage.data(), storage.size(), largest);
  const float rescaled = dot_product(storage.data(), storage.data(), storage.size());
  return {storage, std::sqrt(rescaled)};
}

// score divides a dot product by both norms; a vector or query of zeros scores +0.
float score(float dot, float vector_norm, float query_norm) {
  if (vector_norm == 0.0f || query_norm == 0.0f) return 0.0f;
  return dot / (vector_norm * query_norm);
}

// admit_one pushes one candidate; kept out of line so that the scan loop of admit_block holds its
// values in registers.
[[gnu::noinline]] void admit_one(BestCandidates& best, float score, const std::string& id) {
  best.push(score, id);
}

// admit_block offers every row of a block with its score to the best candidates. The bar a score
// must clear is renewed only after an admission, which is rare once the best are found, so most
// rows cost two comparisons.
void admit_block(const BlockView& block, std::span<const float> scores, float threshold,
                 BestCandidates& best) {
  const size_t n = scores.size();
  const float* s = scores.data();
  // A NaN threshold admits nothing.
  if (std::isnan(threshold)) return;
  // Below the bar nothing is admitted; -inf while the candidates are not full (a score of -inf is
  // not finite, so it never enters either).
  float bar = best.full() ? best.lowest() : -std::numeric_limits<float>::infinity();
  for (size_t r = 0;; ++r) {
    // A score is admitted when it reaches the threshold and beats the bar; whichever of the two
    // is higher decides alone, so each row costs one comparison that is nearly always false (a
    // branch on the threshold alone would be mispredicted for every other row). A NaN score
    // fails both comparisons.
    if (bar >= threshold) {
      while (r < n && !(s[r] > bar)) ++r;
    } else {
      while (r < n && !(s[r] >= threshold)) ++r;
    }
    if (r == n) return;
    if (!std::isfinite(s[r])) continue;
    admit_one(best, s[r], block.rows[r].id);
    if (best.full()) bar = best.lowest();
  }
}

// ranks_higher orders combined scores descending with NaN last, a strict weak order even when a
// NaN or infinite relationship weight poisons some scores.
bool ranks_higher(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace

std::string_view to_string(HitSource source) {
  return source == HitSource::Direct ? "direct" : "relationship";
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return 0.0f;
  const float a_norm = std::sqrt(dot_product(a.data(), a.data(), a.size()));
  const float b_norm = std::sqrt(dot_product(b.data(), b.data(), b.size()));
  return score(dot_product(a.data(), b.data(), a.size()), a_norm, b_norm);
}

bool json_strictly_equal(const JsonValue& a, const JsonValue& b) {
  using T = JsonValue::value_t;
  const auto number_class = [](const JsonValue& v) {
    switch (v.type()) {
      case T::number_unsigned:
        return 1;
      case T::number_integer:
        return v.get<int64_t>() >= 0 ? 1 : 2;
      case T::number_float:
        return 3;
      default:
        return 0;
    }
  };
  const int ca = number_class(a), cb = number_class(b);
  if (ca != 0 || cb != 0) {
    if (ca != cb) return false;
    if (ca == 1) return a.get<uint64_t>() == b.get<uint64_t>();
    if (ca == 2) return a.get<int64_t>() == b.get<int64_t>();
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::array: {
      const auto& x = a.get_ref<const JsonValue::array_t&>();
      const auto& y = b.get_ref<const JsonValue::array_t&>();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), json_strictly_equal);
    }
    case T::object: {
      const auto& x = a.get_ref<const JsonValue::object_t&>();
      const auto& y = b.get_ref<const JsonValue::object_t&>();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& p, const auto& q) {
        return p.first == q.first && json_strictly_equal(p.second, q.second);
      });
    }
    default:
      // null, boolean, string and binary compare by value.
      return a == b;
  }
}

bool matches_metadata_filter(const QuarnVector& vector, const std::optional<Metadata>& filter) {
  if (!filter) return true;
  for (const auto& [key, value] : *filter) {
    auto it = vector.metadata.find(key);
    if (it == vector.metadata.end() || !json_strictly_equal(it->second, value)) return false;
  }
  return true;
}

SearchEngine::SearchEngine(std::shared_ptr<const VectorStorage> vectors,
                           std::shared_ptr<const RelationshipStorage> relationships,
                           std::shared_ptr<const DatabaseConfig> config)
    : vector_storage_(std::move(vectors)),
      relationship_storage_(std::move(relationships)),
      config_(std::move(config)) {}

Result<std::vector<SearchHit>> SearchEngine::search(std::span<const float> query,
                                                    const SearchOptions& options) const {
  QDB_TRY(check_query(query, options));
  std::vector<BestCandidates::Entry> candidates;
  // An empty store answers every well-formed query with nothing, whatever its dimension slot
  // holds; the count is read once so that the dimension check and the scan agree.
  if (vector_storage_->vector_count() > 0) {
    QDB_TRY(check_dimension(query.size()));
    candidates = scan(query, options);
  }
  std::vector<SearchHit> hits = read_direct_hits(std::move(candidates), options);
  if (options.include_relationships && !hits.empty()) {
    std::vector<SearchHit> reached = expand_with_relationships(hits, query, options);
    std::move(reached.begin(), reached.end(), std::back_inserter(hits));
  }
  score_combined(hits, options);
  std::vector<SearchHit> results = merge_by_id(std::move(hits));
  rank(results, options.top_k);
  return results;
}

Status SearchEngine::check_query(std::span<const float> query, const SearchOptions& options) {
  if (auto error = validate_embedding(query)) {
    return std::unexpected(CoreError::validation(std::move(*error)));
  }
  if (options.top_k == 0) {
    return std::unexpected(CoreError::invalid_parameter("top_k", "must be greater than 0"));
  }
  return {};
}

Status SearchEngine::check_dimension(uint64_t length) const {
  if (auto d = vector_storage_->dimension(); d && *d != length) {
    return std::unexpected(CoreError::validation(ValidationError::dimension_mismatch(*d, length)));
  }
  return {};
}

std::vector<BestCandidates::Entry> SearchEngine::scan(std::span<const float> query,
                                                      const SearchOptions& options) const {
  std::vector<float> scaled_storage;
  const ScaledQuery q = scale_query(query, scaled_storage);
  // A query of zeros scores 0 against every vector and is answered with nothing.
  if (q.norm == 0.0f) return {};
  const uint64_t limit = options.top_k > std::numeric_limits<uint64_t>::max() / 2
                             ? std::numeric_limits<uint64_t>::max()
                             : 2 * options.top_k;
  const float threshold = options.similarity_threshold;
  BestCandidates best(limit);
  const SimilarityKernel& kernel = similarity_kernel();
  std::vector<float> scores;
  vector_storage_->for_each_block([&](const BlockView& block) {
    const size_t count = block.rows.size();
    // Every stored embedding is as long as the query (checked before the scan against the
    // dimension slot); a shorter or longer one would score 0.
    if (block.dimension != q.values.size()) {
      scores.assign(count, 0.0f);
      return admit_block(block, scores, threshold, best);
    }
    scores.resize(count);
    kernel.dot_rows(block.embeddings, count, block.dimension, q.values.data(), scores.data());
    // score() in two loops without a branch, so that both vectorise: q.norm is not 0 here.
    float* __restrict out = scores.data();
    const float* __restrict norms = block.norms;
    const float query_norm = q.norm;
    for (size_t r = 0; r < count; ++r) out[r] = out[r] / (norms[r] * query_norm);
    for (size_t r = 0; r < count; ++r) out[r] = norms[r] == 0.0f ? 0.0f : out[r];
    admit_block(block, scores, threshold, best);
  });
  return std::move(best).take_sorted();
}

std::vector<SearchHit> SearchEngine::read_direct_hits(std::vector<BestCandidates::Entry> candidates,
                                                      const SearchOptions& options) const {
  std::vector<SearchHit> hits;
  for (BestCandidates::Entry& candidate : candidates) {
    std::optional<QuarnVector> vector = vector_storage_->get_vector(candidate.id);
    if (!vector || !matches_metadata_filter(*vector, options.metadata_filter)) continue;
    hits.push_back(SearchHit{std::move(*vector), std::nullopt, 0, candidate.score, candidate.score,
                             HitSource::Direct});
  }
  return hits;
}

void SearchEngine::score_combined(std::vector<SearchHit>& hits, const SearchOptions& options) {
  const float w = options.relationship_weight;
  const float m = static_cast<float>(options.max_hops);
  for (SearchHit& hit : hits) {
    float r = 0.0f;
    if (hit.source == HitSource::Relationship) {
      const float t = hit.relationship ? hit.relationship->strength : 0.5f;
      r = (1.0f - static_cast<float>(hit.hop_count) / m) * t;
    }
    hit.combined_score = r * w + hit.similarity_score * (1.0f - w);
  }
}

std::vector<SearchHit> SearchEngine::merge_by_id(std::vector<SearchHit> hits) {
  // The first hit of a vector keeps its place unless a later one scores strictly higher, which
  // then moves to the end. Replaced hits leave holes that are compacted afterwards.
  std::vector<std::optional<SearchHit>> merged;
  absl::flat_hash_map<std::string, size_t> slot_of;
  for (SearchHit& hit : hits) {
    auto [it, inserted] = slot_of.try_emplace(hit.vector.id, merged.size());
    if (inserted) {
      merged.emplace_back(std::move(hit));
      continue;
    }
    std::optional<SearchHit>& kept_hit = merged[it->second];
    if (hit.combined_score > kept_hit->combined_score) {
      kept_hit.reset();
      it->second = merged.size();
      merged.emplace_back(std::move(hit));
    }
  }
  std::vector<SearchHit> results;
  results.reserve(merged.size());
  for (auto& hit : merged) {
    if (hit) results.push_back(std::move(*hit));
  }
  return results;
}

void SearchEngine::rank(std::vector<SearchHit>& results, uint64_t top_k) {
  std::stable_sort(results.begin(), results.end(), [](const SearchHit& a, const SearchHit& b) {
    return ranks_higher(a.combined_score, b.combined_score);
  });
  if (results.size() > top_k) results.resize(top_k);
}

std::vector<SearchHit> SearchEngine::expand_with_relationships(
    const std::vector<SearchHit>& direct_hits, std::span<const float> query,
    const SearchOptions& options) const {
  std::vector<SearchHit> reached;
  absl::flat_hash_set<std::string> visited;
  std::vector<float> scaled_storage;
  const ScaledQuery q = scale_query(query, scaled_storage);
  const size_t expanded = static_cast<size_t>(
      std::min<uint64_t>({options.top_k, 10, static_cast<uint64_t>(direct_hits.size())}));
  for (size_t i = 0; i < expanded; ++i) {
    const std::string& from = direct_hits[i].vector.id;
    visited.insert(from);
    const auto walk = relationship_storage_->get_connected_vectors(from, options.max_hops,
                                                                   options.relationship_types);
    // The expanded hit's outgoing relationships (newest first) are listed once, at its first hit
    // one hop away, and indexed by target: listing them again for every such hit would make a
    // vector with thousands of relationships cost millions of copies per search.
    std::optional<std::vector<QuarnRelationship>> outgoing;
    absl::flat_hash_map<std::string_view, size_t> first_to_target;
    for (const auto& [id, hop] : walk) {
      if (!visited.insert(id).second) continue;
      // The similarity is computed under the same read lock as the copy, from the norm stored
      // with the vector, so a vector scores here exactly as in the scan.
      float s = 0.0f;
      std::optional<QuarnVector> vector =
          vector_storage_->read(id, [&](const StoredVector* v) -> std::optional<QuarnVector> {
            if (v == nullptr) return std::nullopt;
            const std::span<const float> e = v->embedding();
            if (e.size() == q.values.size()) {
              s = score(dot_product(e.data(), q.values.data(), e.size()), v->norm(), q.norm);
            }
            return v->to_record();
          });
      if (!vector || !matches_metadata_filter(*vector, options.metadata_filter)) continue;
      std::optional<QuarnRelationship> via;
      if (hop == 1) {
        if (!outgoing) {
          outgoing = relationship_storage_->get_relationships(from, std::nullopt);
          for (size_t k = 0; k < outgoing->size(); ++k) {
            first_to_target.try_emplace((*outgoing)[k].target_id, k);
          }
        }
        if (auto it = first_to_target.find(id); it != first_to_target.end()) {
          via = (*outgoing)[it->second];
        }
      }
      reached.push_back(
          SearchHit{std::move(*vector), std::move(via), hop, s, s, HitSource::Relationship});
    }
  }
  return reached;
}

}  // namespace quarndb
