#include "core/auto_relationships/analyzers.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/similarity_kernel.hpp"

namespace quarndb {
namespace {

// clamp01 bounds a value to [0, 1]; NaN passes unchanged, as callers rely on the engine's
// confidence filter to drop it.
float clamp01(float value) {
  if (value < 0.0f) return 0.0f;
  if (value > 1.0f) return 1.0f;
  return value;
}

const std::string* string_value(const Metadata& metadata, const std::string& key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->second.is_string()) return nullptr;
  return &it->second.get_ref<const std::string&>();
}

// Symbols numbers the texts of one PreparedVectors in order of first appearance.
class Symbols {
 public:
  Symbol of(std::string_view text) {
    return table_.try_emplace(text, static_cast<Symbol>(table_.size())).first->second;
  }
  // string_of is the symbol of the key's string value, or kNoText.
  Symbol string_of(const Metadata& metadata, const std::string& key) {
    const std::string* value = string_value(metadata, key);
    return value != nullptr ? of(*value) : kNoText;
  }
  // tag_set is the ascending set of the distinct strings of the key's array; empty when the key is
  // missing, holds no array, or the array holds no string.
  std::vector<Symbol> tag_set(const Metadata& metadata, const std::string& key) {
    std::vector<Symbol> tags;
    auto it = metadata.find(key);
    if (it == metadata.end() || !it->second.is_array()) return tags;
    for (const JsonValue& element : it->second) {
      if (element.is_string()) tags.push_back(of(element.get_ref<const std::string&>()));
    }
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
  }

 private:
  absl::flat_hash_map<std::string_view, Symbol> table_;
};

// shared_count counts the symbols found in both ascending sets.
size_t shared_count(std::span<const Symbol> a, std::span<const Symbol> b) {
  size_t shared = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++shared;
      ++i;
      ++j;
    }
  }
  return shared;
}

std::vector<std::string_view> path_views(const Metadata& metadata) {
  std::vector<std::string_view> path;
  static const std::string kCategory = "category";
  static const std::string kParentCategory = "parent_category";
  static const std::string kCategoryPath = "category_path";
  if (const std::string* category = string_value(metadata, kCategory)) path.emplace_back(*category);
  if (const std::string* parent = string_value(metadata, kParentCategory)) {
    path.emplace_back(*parent);
  }
  if (const std::string* joined = string_value(metadata, kCategoryPath)) {
    std::string_view rest(*joined);
    for (;;) {
      const size_t slash = rest.find('/');
      path.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return path;
}

// whole_seconds_between is (later - earlier) in whole seconds, truncated toward zero. It splits
// both instants into seconds and nanoseconds first, since the nanosecond difference of two
// Timestamps can exceed 64 bits.
int64_t whole_seconds_between(Timestamp later, Timestamp earlier) {
  constexpr int64_t kNano = 1'000'000'000;
  const int64_t a = later.time_since_epoch().count();
  const int64_t b = earlier.time_since_epoch().count();
  const int64_t nanos = a % kNano - b % kNano;  // in (-2e9, 2e9)
  int64_t seconds = (a / kNano - b / kNano) + nanos / kNano;
  const int64_t remainder = nanos % kNano;
  if (seconds > 0 && remainder < 0) --seconds;
  if (seconds < 0 && remainder > 0) ++seconds;
  return seconds;
}

// Proposal is a candidate before it is materialised: identifiers are copied only for the
// proposals that survive an analyzer's cut.
struct Proposal {
  const PreparedVector* other;
  RelationshipType type;
  bool from_other;  // the other vector is the source
  float strength;
  float confidence;
  float score;
  size_t order = 0;  // position on entering the ranking
};

// keep_if_confident appends a proposal that passes the confidence filter. Filtering as proposals
// are made keeps exactly those a filter over the finished list would keep, in the same order,
// without storing the many that fail it. A NaN on either side fails the comparison.
void keep_if_confident(std::vector<Proposal>& found, const Proposal& proposal,
                       float min_confidence) {
  if (proposal.confidence >= min_confidence) found.push_back(proposal);
}

// rank_and_cut orders proposals by `key`, highest first, keeping the entering order among equal
// keys, and keeps the first `limit`. Selecting the best `limit` by (key, entering order) gives
// exactly the stable-sort result without sorting everything; with a NaN key, which compares equal
// to everything, only the full stable sort defines the order.
template <class Key>
void rank_and_cut(std::vector<Proposal>& found, uint64_t limit, Key key) {
  for (size_t i = 0; i < found.size(); ++i) found[i].order = i;
  const bool has_nan = std::any_of(found.begin(), found.end(),
                                   [&](const Proposal& p) { return std::isnan(key(p)); });
  if (limit < found.size() && !has_nan) {
    std::partial_sort(found.begin(), found.begin() + static_cast<ptrdiff_t>(limit), found.end(),
                      [&](const Proposal& a, const Proposal& b) {
                        const float ka = key(a);
                        const float kb = key(b);
                        return ka > kb || (ka == kb && a.order < b.order);
                      });
  } else {
    std::stable_sort(found.begin(), found.end(),
                     [&](const Proposal& a, const Proposal& b) { return key(a) > key(b); });
  }
  if (found.size() > limit) found.resize(static_cast<size_t>(limit));
}

float by_strength(const Proposal& p) { return p.strength; }
float by_score(const Proposal& p) { return p.score; }

RelationshipAnalyzer::Candidates materialise(const std::vector<Proposal>& found,
                                             const PreparedVector& vector, AlgorithmType kind) {
  RelationshipAnalyzer::Candidates out;
  out.reserve(found.size());
  for (const Proposal& p : found) {
    RelationshipCandidate c;
    c.source_id = p.from_other ? p.other->id() : vector.id();
    c.target_id = p.from_other ? vector.id() : p.other->id();
    c.relationship_type = p.type;
    c.strength = p.strength;
    c.confidence = p.confidence;
    c.algorithm = kind;
    c.score = p.score;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

PreparedVectors::PreparedVectors(const VectorMap& vectors, const AutoRelationshipConfig& config,
                                 AnalyzerNeeds needs) {
  std::vector<const QuarnVector*> list;
  list.reserve(vectors.size());
  for (const auto& [id, vector] : vectors) list.push_back(&vector);
  prepare(list, config, needs, list.size());
}

PreparedVectors::PreparedVectors(const QuarnVector& vector, const VectorMap& others,
                                 const AutoRelationshipConfig& config, AnalyzerNeeds needs) {
  std::vector<const QuarnVector*> list;
  list.reserve(others.size() + 1);
  for (const auto& [id, other] : others) list.push_back(&other);
  list.push_back(&vector);
  prepare(list, config, needs, list.size() - 1);
}

void PreparedVectors::prepare(const std::vector<const QuarnVector*>& vectors,
                              const AutoRelationshipConfig& config, AnalyzerNeeds needs,
                              size_t analysed) {
  // The arenas grow while the vectors are read, so positions are kept first and turned into spans
  // once every arena is complete.
  struct Positions {
    size_t embedding_at = 0;
    bool packed = false;
    size_t categories_at = 0;
    size_t parents_at = 0;
    size_t tag_sets_at = 0;
    size_t path_at = 0;
    size_t path_size = 0;
  };
  const MetadataAnalyzerConfig& m = config.metadata_config;
  const size_t n = vectors.size();
  const bool every_vector_analysed = analysed == n;
  const uint64_t reach = config.max_analysis_candidates == UINT64_MAX
                             ? UINT64_MAX
                             : config.max_analysis_candidates + 1;
  Symbols symbols;
  entries_.resize(n);
  std::vector<Positions> at(n);
  std::vector<std::pair<size_t, size_t>> tag_set_positions;
  for (size_t i = 0; i < n; ++i) {
    const QuarnVector& vector = *vectors[i];
    PreparedVector& p = entries_[i];
    p.vector = &vector;
    p.key = symbols.of(vector.id);
    if (needs.similarity && (i < reach || every_vector_analysed || i == analysed)) {
      if (i < reach && i != analysed) {
        at[i].embedding_at = embeddings_.size();
        at[i].packed = true;
        embeddings_.insert(embeddings_.end(), vector.embedding.begin(), vector.embedding.end());
      }
      p.sum_of_squares =
          dot_product(vector.embedding.data(), vector.embedding.data(), vector.embedding.size());
      p.norm = std::sqrt(p.sum_of_squares);
    }
    if (needs.metadata) {
      at[i].categories_at = symbols_.size();
      for (const std::string& key : m.category_fields) {
        symbols_.push_back(symbols.string_of(vector.metadata, key));
      }
      at[i].parents_at = symbols_.size();
      for (const std::string& key : m.parent_fields) {
        symbols_.push_back(symbols.string_of(vector.metadata, key));
      }
      at[i].tag_sets_at = tag_set_positions.size();
      for (const std::string& key : m.tag_fields) {
        const std::vector<Symbol> tags = symbols.tag_set(vector.metadata, key);
        tag_set_positions.emplace_back(symbols_.size(), tags.size());
        symbols_.insert(symbols_.end(), tags.begin(), tags.end());
      }
    }
    if (needs.temporal) {
      p.point_in_time = extract_timestamp(vector, config.temporal_config.timestamp_fields);
    }
    if (needs.hierarchical) {
      at[i].path_at = symbols_.size();
      for (std::string_view piece : path_views(vector.metadata)) {
        symbols_.push_back(symbols.of(piece));
      }
      at[i].path_size = symbols_.size() - at[i].path_at;
    }
  }

  const Symbol* base = symbols_.data();
  tag_sets_.reserve(tag_set_positions.size());
  for (const auto& [start, count] : tag_set_positions) tag_sets_.emplace_back(base + start, count);
  for (size_t i = 0; i < n; ++i) {
    PreparedVector& p = entries_[i];
    const std::vector<float>& own = p.vector->embedding;
    p.embedding = at[i].packed
                      ? std::span<const float>(embeddings_.data() + at[i].embedding_at, own.size())
                      : std::span<const float>(own);
    if (needs.metadata) {
      p.categories = {base + at[i].categories_at, m.category_fields.size()};
      p.parents = {base + at[i].parents_at, m.parent_fields.size()};
      p.tags = {tag_sets_.data() + at[i].tag_sets_at, m.tag_fields.size()};
    }
    if (needs.hierarchical) p.path = {base + at[i].path_at, at[i].path_size};
  }
}

std::vector<std::string> hierarchy_path(const QuarnVector& vector) {
  std::vector<std::string> path;
  for (std::string_view piece : path_views(vector.metadata)) path.emplace_back(piece);
  return path;
}

Result<RelationshipAnalyzer::Candidates> SimilarityAnalyzer::analyze_prepared(
    const PreparedVector& vector, const OtherVectors& others,
    const AutoRelationshipConfig& config) const {
  const float threshold = config.similarity_threshold;
  const std::span<const float> mine = vector.embedding;
  // The vector itself, when present among the others, counts towards the examined number.
  const uint64_t examine = std::min<uint64_t>(others.size(), config.max_analysis_candidates);
  uint64_t examined = 0;
  std::optional<CoreError> failure;
  std::vector<Proposal> found;
  others.visit([&](const PreparedVector& other) {
    if (examined == examine) return false;
    ++examined;
    if (other.key == vector.key) return true;
    const std::span<const float> theirs = other.embedding;
    if (theirs.size() != mine.size()) {
      failure = CoreError::invalid_parameter(
          "embedding_dimension",
          fmt::format("Mismatched dimensions: {} vs {}", mine.size(), theirs.size()));
      return false;
    }
    float s = 0.0f;
    if (vector.sum_of_squares != 0.0f && other.sum_of_squares != 0.0f) {
      s = dot_product(mine.data(), theirs.data(), mine.size()) / (vector.norm * other.norm);
    }
    if (!(s >= threshold)) return true;
    const float confidence = clamp01((s - threshold) / (1.0f - threshold));
    found.push_back({&other, RelationshipType::Semantic, false, clamp01(s), confidence,
                     (confidence * 0.4f + s * 0.6f) * 0.9f});
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  rank_and_cut(found, config.max_relationships_per_vector, by_strength);
  return materialise(found, vector, AlgorithmType::Similarity);
}

Result<RelationshipAnalyzer::Candidates> MetadataAnalyzer::analyze_prepared(
    const PreparedVector& vector, const OtherVectors& others,
    const AutoRelationshipConfig& config) const {
  const MetadataAnalyzerConfig& settings = config.metadata_config;
  const float category_strength = settings.category_match_strength;
  const float min_confidence = config.min_confidence;
  std::vector<Proposal> found;
  others.visit([&](const PreparedVector& other) {
    if (other.key == vector.key) return true;
    for (size_t k = 0; k < vector.categories.size(); ++k) {
      const Symbol mine = vector.categories[k];
      if (mine != kNoText && mine == other.categories[k]) {
        keep_if_confident(found,
                          {&other, RelationshipType::Hierarchical, false,
                           clamp01(category_strength), clamp01(category_strength),
                           (category_strength * 0.4f + category_strength * 0.6f) * 0.8f},
                          min_confidence);
        break;
      }
    }
    for (size_t k = 0; k < vector.tags.size(); ++k) {
      const auto& mine = vector.tags[k];
      const auto& theirs = other.tags[k];
      if (mine.empty() || theirs.empty()) continue;
      const size_t shared = shared_count(mine, theirs);
      if (shared < settings.min_shared_tags) continue;
      const size_t either = mine.size() + theirs.size() - shared;
      const float overlap = static_cast<float>(shared) / static_cast<float>(either);
      const float weighted = overlap * settings.tag_weight;
      const float m = std::isnan(weighted) ? 1.0f : std::min(weighted, 1.0f);
      keep_if_confident(found,
                        {&other, RelationshipType::Associative, false, clamp01(m),
                         std::min(overlap, 1.0f), (overlap * 0.4f + m * 0.6f) * 0.8f},
                        min_confidence);
      break;
    }
    for (const Symbol parent : vector.parents) {
      if (parent == other.key) {
        // The score is (0.95 × 0.4 + 0.9 × 0.6) × 0.8, held as the float nearest to 0.736.
        keep_if_confident(found,
                          {&other, RelationshipType::Hierarchical, true, 0.9f, 0.95f, 0.736f},
                          min_confidence);
        break;
      }
    }
    return true;
  });
  rank_and_cut(found, config.max_relationships_per_vector, by_score);
  return materialise(found, vector, AlgorithmType::Metadata);
}

Result<RelationshipAnalyzer::Candidates> TemporalAnalyzer::analyze_prepared(
    const PreparedVector& vector, const OtherVectors& others,
    const AutoRelationshipConfig& config) const {
  const int64_t window = config.temporal_config.window_secs;
  const float factor = config.temporal_config.strength_factor;
  std::vector<Proposal> found;
  others.visit([&](const PreparedVector& other) {
    if (other.key == vector.key) return true;
    const int64_t d = whole_seconds_between(vector.point_in_time, other.point_in_time);
    const int64_t distance = d < 0 ? -d : d;  // |d| < 2^35: both instants fit the nanosecond clock
    if (distance > window) return true;
    // A window of 0 gives 1 - 0/0, NaN: the engine's confidence filter removes such candidates.
    const float closeness = 1.0f - static_cast<float>(distance) / static_cast<float>(window);
    const float strength = closeness * factor;
    found.push_back({&other, RelationshipType::Temporal, false, clamp01(strength),
                     clamp01(closeness), (closeness * 0.4f + strength * 0.6f) * 0.7f});
    return true;
  });
  rank_and_cut(found, config.max_relationships_per_vector, by_strength);
  return materialise(found, vector, AlgorithmType::Temporal);
}

Result<RelationshipAnalyzer::Candidates> HierarchicalAnalyzer::analyze_prepared(
    const PreparedVector& vector, const OtherVectors& others,
    const AutoRelationshipConfig& config) const {
  const std::span<const Symbol> mine = vector.path;
  std::vector<Proposal> found;
  if (!mine.empty()) {
    others.visit([&](const PreparedVector& other) {
      if (other.key == vector.key) return true;
      const std::span<const Symbol> theirs = other.path;
      if (theirs.empty()) return true;
      const size_t shorter = std::min(mine.size(), theirs.size());
      size_t common = 0;
      while (common < shorter && mine[common] == theirs[common]) ++common;
      if (common == 0) return true;
      const int64_t d = static_cast<int64_t>(mine.size()) - static_cast<int64_t>(theirs.size());
      const float share =
          static_cast<float>(common) / static_cast<float>(std::max(mine.size(), theirs.size()));
      const float penalty = std::min(0.1f * static_cast<float>(d < 0 ? -d : d), 0.5f);
      float rank = share - penalty;
      if (rank < 0.1f) rank = 0.1f;
      // The more general vector (shorter path) is the source; equal depths relate as peers.
      keep_if_confident(
          found,
          {&other, d == 0 ? RelationshipType::Semantic : RelationshipType::Hierarchical, d > 0,
           std::min(rank, 1.0f), std::min(share, 1.0f), (share * 0.4f + rank * 0.6f) * 0.85f},
          config.min_confidence);
      return true;
    });
  }
  rank_and_cut(found, config.max_relationships_per_vector, by_score);
  return materialise(found, vector, AlgorithmType::Hierarchical);
}

}  // namespace quarndb
