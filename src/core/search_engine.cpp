#include "core/search_engine.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/best_candidates.hpp"
#include "core/number_text.hpp"
#include "core/relationship_storage.hpp"
#include "core/validation.hpp"
#include "core/vector_storage.hpp"

namespace quarndb {
namespace {

// Eight independent accumulators held in one vector value let the compiler use SIMD registers
// without reassociating anything: the order of additions is fixed, so a vector scores the same in
// the scan and in the expansion, on every run.
constexpr size_t kLanes = 8;
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

// Loads and sums go through references: passing these vector values by value would tie the
// code to an ABI that depends on the instruction set.
void load_lanes(Lanes& out, const float* p) { std::memcpy(&out, p, sizeof out); }

float sum_lanes(const Lanes& lanes) {
  float sum = 0.0f;
  for (size_t l = 0; l < kLanes; ++l) sum += lanes[l];
  return sum;
}

float squared_norm(std::span<const float> v) {
  Lanes acc = {};
  const size_t n = v.size(), body = n - n % kLanes;
  for (size_t i = 0; i < body; i += kLanes) {
    Lanes x;
    load_lanes(x, v.data() + i);
    acc += x * x;
  }
  for (size_t i = body; i < n; ++i) acc[i - body] += v[i] * v[i];
  return sum_lanes(acc);
}

struct DotAndNorm {
  float dot;
  float norm;  // squared norm of the first argument
};

DotAndNorm dot_and_norm(std::span<const float> v, std::span<const float> q) {
  Lanes dot = {}, norm = {};
  const size_t n = v.size(), body = n - n % kLanes;
  for (size_t i = 0; i < body; i += kLanes) {
    Lanes x, y;
    load_lanes(x, v.data() + i);
    load_lanes(y, q.data() + i);
    dot += x * y;
    norm += x * x;
  }
  for (size_t i = body; i < n; ++i) {
    dot[i - body] += v[i] * q[i];
    norm[i - body] += v[i] * v[i];
  }
  return DotAndNorm{sum_lanes(dot), sum_lanes(norm)};
}

// similarity_to_query uses the query's squared norm computed once per search.
float similarity_to_query(std::span<const float> v, std::span<const float> query,
                          float query_norm) {
  if (v.size() != query.size()) return 0.0f;
  const DotAndNorm dn = dot_and_norm(v, query);
  if (dn.norm == 0.0f || query_norm == 0.0f) return 0.0f;
  return dn.dot / (std::sqrt(dn.norm) * std::sqrt(query_norm));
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
  return similarity_to_query(a, b, squared_norm(b));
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
  if (query.empty()) {
    return std::unexpected(CoreError::validation(ValidationError::empty_embedding()));
  }
  if (auto bad = first_non_finite(query)) {
    return std::unexpected(CoreError::validation(ValidationError::invalid_search_parameter(
        "Embedding contains non-finite value: " + format_float(*bad))));
  }
  if (options.top_k == 0) {
    return std::unexpected(CoreError::invalid_parameter("top_k", "must be greater than 0"));
  }

  std::vector<BestCandidates::Entry> kept;
  if (vector_storage_->vector_count() > 0) {
    if (auto d = vector_storage_->dimension(); d && *d != query.size()) {
      return std::unexpected(
          CoreError::validation(ValidationError::dimension_mismatch(*d, query.size())));
    }
    const float query_norm = squared_norm(query);
    if (query_norm != 0.0f) {
      const uint64_t limit = options.top_k > std::numeric_limits<uint64_t>::max() / 2
                                 ? std::numeric_limits<uint64_t>::max()
                                 : 2 * options.top_k;
      const float threshold = options.similarity_threshold;
      BestCandidates best(limit);
      vector_storage_->for_each_vector([&](const std::string& id, const QuarnVector& v) {
        const float s = similarity_to_query(v.embedding, query, query_norm);
        // A NaN threshold fails the comparison and so admits nothing.
        if (std::isfinite(s) && s >= threshold && best.admits(s)) best.push(s, id);
      });
      kept = std::move(best).take_sorted();
    }
  }

  std::vector<SearchHit> hits;
  for (BestCandidates::Entry& candidate : kept) {
    std::optional<QuarnVector> vector = vector_storage_->get_vector(candidate.id);
    if (!vector || !matches_metadata_filter(*vector, options.metadata_filter)) continue;
    hits.push_back(SearchHit{std::move(*vector), std::nullopt, 0, candidate.score, candidate.score,
                             HitSource::Direct});
  }
  if (options.include_relationships && !hits.empty()) {
    std::vector<SearchHit> reached = expand_with_relationships(hits, query, options);
    std::move(reached.begin(), reached.end(), std::back_inserter(hits));
  }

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

  // Merge by id: the first hit of a vector keeps its place unless a later one scores strictly
  // higher, which then moves to the end. Replaced hits leave holes that are compacted afterwards.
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
  std::stable_sort(results.begin(), results.end(), [](const SearchHit& a, const SearchHit& b) {
    return ranks_higher(a.combined_score, b.combined_score);
  });
  if (results.size() > options.top_k) results.resize(options.top_k);
  return results;
}

std::vector<SearchHit> SearchEngine::expand_with_relationships(
    const std::vector<SearchHit>& direct_hits, std::span<const float> query,
    const SearchOptions& options) const {
  std::vector<SearchHit> reached;
  absl::flat_hash_set<std::string> visited;
  const float query_norm = squared_norm(query);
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
      std::optional<QuarnVector> vector = vector_storage_->get_vector(id);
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
      const float s = similarity_to_query(vector->embedding, query, query_norm);
      reached.push_back(
          SearchHit{std::move(*vector), std::move(via), hop, s, s, HitSource::Relationship});
    }
  }
  return reached;
}

}  // namespace quarndb
