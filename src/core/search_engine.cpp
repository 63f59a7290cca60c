#include "core/search_engine.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/best_candidates.hpp"
#include "core/cosine.hpp"
#include "core/flat_map.hpp"
#include "core/relationship_storage.hpp"
#include "core/similarity_kernel.hpp"
#include "core/validation.hpp"
#include "core/vector_storage.hpp"

namespace quarndb {
namespace {

using ScaledQuery = SearchEngine::ScaledQuery;

// scale_query computes the query's norm with the similarity kernel. A query whose squared norm
// overflows or underflows 32 bits (elements above about 1e19, or all below about 1e-19) would
// score 0 or nothing against every vector, so it is divided by its largest magnitude first, in
// place: the same direction at a length the kernel can square. Every other query is used exactly
// as given, so its scores do not move.
ScaledQuery scale_query(std::vector<float>& query) {
  const float squared = dot_product(query.data(), query.data(), query.size());
  if (!std::isinf(squared) && !(squared < FLT_MIN)) return {query, std::sqrt(squared)};
  float largest = 0.0f;
  for (float v : query) largest = std::fmax(largest, std::fabs(v));
  if (!(largest > 0.0f)) return {query, 0.0f};
  similarity_kernel().divide(query.data(), query.size(), largest);
  const float rescaled = dot_product(query.data(), query.data(), query.size());
  return {query, std::sqrt(rescaled)};
}

// score is the cosine similarity of a stored vector (its embedding and kept norm) with the query.
float score(std::span<const float> embedding, float norm, const ScaledQuery& q) {
  return cosine_from(cosine_dot(embedding.data(), norm, q.values.data(), q.norm, embedding.size()),
                     norm, q.norm);
}

// Admission is what the scan hands each admitted row to: the best candidates, and the metadata
// filter with the verdict for every admission in arrival order, so that the rows kept need not be
// read again after the scan.
struct Admission {
  BestCandidates& best;
  const std::optional<Metadata>& filter;
  std::vector<bool>& passes;  // by arrival; empty without a filter
};

// admit_one pushes one candidate; kept out of line so that the scan loop of admit_block holds its
// values in registers.
[[gnu::noinline]] void admit_one(const Admission& admission, float score, const VectorRow& row) {
  if (admission.filter) {
    admission.passes.push_back(
        matches_metadata_filter(metadata_view(row.metadata.get()), admission.filter));
  }
  admission.best.push(score, row.id);
}

// admit_block offers every row of a block with its score to the best candidates. The bar a score
// must clear is renewed only after an admission, which is rare once the best are found, so most
// rows cost two comparisons.
void admit_block(const BlockView& block, std::span<const float> scores, float threshold,
                 const Admission& admission) {
  BestCandidates& best = admission.best;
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
    admit_one(admission, s[r], block.rows[r]);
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
  const float a_norm = embedding_norm(a);
  const float b_norm = embedding_norm(b);
  return cosine_from(cosine_dot(a.data(), a_norm, b.data(), b_norm, a.size()), a_norm, b_norm);
}

namespace {

// equal_items compares a container of the filter with a packed one, item by item in order.
template <class Tree, class Packed, class Equal>
bool equal_items(const Tree& x, const Packed& y, Equal equal) {
  if (x.size() != y.size()) return false;
  auto item = y.begin();
  for (const auto& element : x) {
    if (!equal(element, *item)) return false;
    ++item;
  }
  return true;
}

// strictly_equal is the filter's equality between a filter's value and a stored, packed one.
bool strictly_equal(const JsonValue& a, PackedValue b) {
  using T = JsonValue::value_t;
  const PackedKind kind = b.kind();
  switch (a.type()) {
    case T::number_unsigned:
      return kind == PackedKind::Unsigned && b.as_unsigned() == a.get<uint64_t>();
    case T::number_integer: {
      const int64_t value = a.get<int64_t>();
      if (value >= 0) return kind == PackedKind::Unsigned && b.as_unsigned() == uint64_t(value);
      return kind == PackedKind::Negative && b.as_negative() == value;
    }
    case T::number_float:
      return kind == PackedKind::Float && b.as_float() == a.get<double>();
    case T::null:
      return kind == PackedKind::Null;
    case T::boolean:
      return (kind == PackedKind::True || kind == PackedKind::False) &&
             b.as_bool() == a.get<bool>();
    case T::string:
      return kind == PackedKind::String && b.as_string() == a.get_ref<const std::string&>();
    case T::array:
      return kind == PackedKind::Array &&
             equal_items(a.get_ref<const JsonValue::array_t&>(), b.as_array(),
                         [](const JsonValue& x, PackedValue y) { return strictly_equal(x, y); });
    case T::object:
      return kind == PackedKind::Object &&
             equal_items(a.get_ref<const JsonValue::object_t&>(), b.as_object(),
                         [](const auto& x, const PackedEntry& y) {
                           return y.key == x.first && strictly_equal(x.second, y.value);
                         });
    default:
      // A binary value never equals a stored one, which holds none.
      return false;
  }
}

}  // namespace

bool matches_metadata_filter(PackedObject metadata, const std::optional<Metadata>& filter) {
  if (!filter) return true;
  for (const auto& [key, value] : *filter) {
    PackedValue stored(nullptr);
    if (!metadata.find(key, stored) || !strictly_equal(value, stored)) return false;
  }
  return true;
}

bool matches_metadata_filter(const QuarnVector& vector, const std::optional<Metadata>& filter) {
  const std::string packed = pack_metadata(vector.metadata);
  return matches_metadata_filter(PackedObject::of(packed), filter);
}

SearchEngine::SearchEngine(std::shared_ptr<const VectorStorage> vectors,
                           std::shared_ptr<const RelationshipStorage> relationships)
    : vector_storage_(std::move(vectors)), relationship_storage_(std::move(relationships)) {}

Result<std::vector<RankedHit>> SearchEngine::search_ranked(std::span<const float> query,
                                                           const SearchOptions& options) const {
  // The search reads its own copy: a caller's array may change under it (NumPy writes arrays
  // without the interpreter lock), and the checks, the norm and every dot product must see one
  // query.
  std::vector<float> own(query.begin(), query.end());
  QDB_TRY(check_query(own, options));
  std::vector<RankedHit> hits;
  ScaledQuery q;
  // An empty store answers every well-formed query with nothing, whatever its dimension slot
  // holds; the count is read once so that the dimension check and the scan agree.
  if (vector_storage_->vector_count() > 0) {
    QDB_TRY(check_dimension(own.size()));
    q = scale_query(own);
    // A query of zeros scores 0 against every vector and is answered with nothing.
    if (q.norm != 0.0f) hits = scan(q, options);
  }
  if (options.include_relationships && !hits.empty()) expand(hits, hits.size(), q, options);
  score_combined(hits, options);
  std::vector<RankedHit> results = merge_by_id(std::move(hits));
  rank(results, options.top_k);
  return results;
}

Result<std::vector<SearchHit>> SearchEngine::search(std::span<const float> query,
                                                    const SearchOptions& options) const {
  QDB_TRY_ASSIGN(std::vector<RankedHit> ranked, search_ranked(query, options));
  std::vector<SearchHit> hits;
  hits.reserve(ranked.size());
  for (RankedHit& hit : ranked) {
    if (std::optional<SearchHit> whole = with_record(std::move(hit))) {
      hits.push_back(std::move(*whole));
    }
  }
  return hits;
}

std::optional<SearchHit> SearchEngine::with_record(RankedHit hit) const {
  std::optional<QuarnVector> vector = vector_storage_->get_vector(hit.id);
  if (!vector) return std::nullopt;
  std::optional<QuarnRelationship> via;
  if (hit.via_strength) {
    relationship_storage_->for_each_outgoing(hit.via_source, [&](const RelationshipRef& r) {
      if (!via && r.target_id == hit.id) via = r.record();
    });
  }
  return SearchHit{std::move(*vector),   std::move(via),     hit.hop_count,
                   hit.similarity_score, hit.combined_score, hit.source};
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

std::vector<RankedHit> SearchEngine::scan(const ScaledQuery& q, const SearchOptions& options) const {
  const uint64_t limit = options.top_k > std::numeric_limits<uint64_t>::max() / 2
                             ? std::numeric_limits<uint64_t>::max()
                             : 2 * options.top_k;
  const float threshold = options.similarity_threshold;
  BestCandidates best(limit);
  std::vector<bool> passes;
  const Admission admission{best, options.metadata_filter, passes};
  const SimilarityKernel& kernel = similarity_kernel();
  std::vector<float> scores;
  vector_storage_->for_each_block([&](const BlockView& block) {
    const size_t count = block.rows.size();
    // Every stored embedding is as long as the query (checked before the scan against the
    // dimension slot); a shorter or longer one would score 0.
    if (block.dimension != q.values.size()) {
      scores.assign(count, 0.0f);
      return admit_block(block, scores, threshold, admission);
    }
    scores.resize(count);
    kernel.dot_rows(block.embeddings, count, block.dimension, q.values.data(), scores.data(),
                    block.next_embeddings);
    // score() in two loops without a branch, so that both vectorise: q.norm is not 0 here.
    float* __restrict out = scores.data();
    const float* __restrict norms = block.norms;
    const float query_norm = q.norm;
    for (size_t r = 0; r < count; ++r) out[r] = out[r] / (norms[r] * query_norm);
    bool any_scaled = false;
    for (size_t r = 0; r < count; ++r) {
      out[r] = norms[r] == 0.0f ? 0.0f : out[r];
      any_scaled |= norms[r] < 0.0f;
    }
    // Rows of extreme magnitude (marked by a negative kept norm) are scored again the slow way.
    if (any_scaled) {
      for (size_t r = 0; r < count; ++r) {
        if (norms[r] < 0.0f) {
          out[r] = score({block.embeddings + r * block.dimension, block.dimension}, norms[r], q);
        }
      }
    }
    admit_block(block, scores, threshold, admission);
  });
  // The filter is applied after the cut to the best 2 × top_k, to the candidates as they were
  // read in the scan.
  std::vector<BestCandidates::Entry> candidates = std::move(best).take_sorted();
  std::vector<RankedHit> hits;
  hits.reserve(candidates.size());
  for (BestCandidates::Entry& candidate : candidates) {
    if (options.metadata_filter && !passes[candidate.arrival]) continue;
    RankedHit& hit = hits.emplace_back();
    hit.id = std::move(candidate.id);
    hit.similarity_score = candidate.score;
    hit.combined_score = candidate.score;
  }
  return hits;
}

void SearchEngine::score_combined(std::vector<RankedHit>& hits, const SearchOptions& options) {
  const float w = options.relationship_weight;
  const float m = static_cast<float>(options.max_hops);
  for (RankedHit& hit : hits) {
    float r = 0.0f;
    if (hit.source == HitSource::Relationship) {
      const float t = hit.via_strength ? *hit.via_strength : 0.5f;
      r = (1.0f - static_cast<float>(hit.hop_count) / m) * t;
    }
    hit.combined_score = r * w + hit.similarity_score * (1.0f - w);
  }
}

std::vector<RankedHit> SearchEngine::merge_by_id(std::vector<RankedHit> hits) {
  // The first hit of a vector keeps its place unless a later one scores strictly higher, which
  // then moves to the end. `order` lists the kept hits' positions in merged order; replaced ones
  // leave holes that are skipped when the results are moved out at the end (the keys point into
  // `hits`, which stays in place until then).
  constexpr size_t kHole = std::numeric_limits<size_t>::max();
  std::vector<size_t> order;
  order.reserve(hits.size());
  FlatMap<std::string_view, size_t> slot_of;
  slot_of.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    auto [it, inserted] = slot_of.try_emplace(hits[i].id, order.size());
    if (inserted) {
      order.push_back(i);
      continue;
    }
    if (hits[i].combined_score > hits[order[it->second]].combined_score) {
      order[it->second] = kHole;
      it->second = order.size();
      order.push_back(i);
    }
  }
  std::vector<RankedHit> results;
  results.reserve(slot_of.size());
  for (size_t i : order) {
    if (i != kHole) results.push_back(std::move(hits[i]));
  }
  return results;
}

void SearchEngine::rank(std::vector<RankedHit>& results, uint64_t top_k) {
  std::stable_sort(results.begin(), results.end(), [](const RankedHit& a, const RankedHit& b) {
    return ranks_higher(a.combined_score, b.combined_score);
  });
  if (results.size() > top_k) results.resize(top_k);
}

std::vector<SearchHit> SearchEngine::expand_with_relationships(
    const std::vector<SearchHit>& direct_hits, std::span<const float> query,
    const SearchOptions& options) const {
  std::vector<RankedHit> hits;
  hits.reserve(direct_hits.size());
  for (const SearchHit& direct : direct_hits) hits.emplace_back().id = direct.vector.id;
  std::vector<float> own(query.begin(), query.end());
  const ScaledQuery q = scale_query(own);
  const size_t direct_count = hits.size();
  expand(hits, direct_count, q, options);
  std::vector<SearchHit> reached;
  for (size_t i = direct_count; i < hits.size(); ++i) {
    if (std::optional<SearchHit> whole = with_record(std::move(hits[i]))) {
      reached.push_back(std::move(*whole));
    }
  }
  return reached;
}

void SearchEngine::expand(std::vector<RankedHit>& hits, size_t direct_count, const ScaledQuery& q,
                          const SearchOptions& options) const {
  FlatSet<std::string> visited;
  const size_t expanded = static_cast<size_t>(
      std::min<uint64_t>({options.top_k, 10, static_cast<uint64_t>(direct_count)}));
  for (size_t i = 0; i < expanded; ++i) {
    // A copy: `hits` grows below, and its strings may move.
    const std::string from = hits[i].id;
    visited.insert(from);
    // The walk hands each reached vector over with the strength of the relationship that reached
    // it, so a hit one hop away needs no second look at the expanded hit's relationships. It is
    // gathered first: the vectors are read under the vector store's locks, not the graph's.
    struct Reached {
      std::string id;
      uint64_t hop;
      float strength;
    };
    std::vector<Reached> walk;
    relationship_storage_->for_each_connected(
        from, options.max_hops, options.relationship_types,
        [&](const std::string& id, uint64_t hop, float strength) {
          walk.push_back({id, hop, strength});
        });
    for (Reached& reached : walk) {
      if (!visited.insert(reached.id).second) continue;
      // The similarity is computed under the vector's read lock, from the norm stored with it, so
      // a vector scores here exactly as in the scan; the filter reads its metadata in place.
      float s = 0.0f;
      const bool kept = vector_storage_->read(reached.id, [&](const StoredVector* v) {
        if (v == nullptr) return false;
        if (v->embedding().size() == q.values.size() && q.norm != 0.0f) {
          s = score(v->embedding(), v->norm(), q);
        }
        return matches_metadata_filter(v->metadata_packed(), options.metadata_filter);
      });
      if (!kept) continue;
      RankedHit& hit = hits.emplace_back();
      hit.hop_count = reached.hop;
      hit.similarity_score = s;
      hit.combined_score = s;
      hit.source = HitSource::Relationship;
      if (reached.hop == 1) {
        hit.via_source = from;
        hit.via_strength = reached.strength;
      }
      hit.id = std::move(reached.id);
    }
  }
}

}  // namespace quarndb
