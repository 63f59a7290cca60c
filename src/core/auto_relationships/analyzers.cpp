#include "core/auto_relationships/analyzers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/auto_relationships/match_index.hpp"
#include "core/clamp_unit.hpp"
#include "core/cosine.hpp"

namespace quarndb {
namespace {

// whole_seconds_between is (later - earlier) in whole seconds, truncated toward zero. When the
// nanosecond difference of the two Timestamps exceeds 64 bits, it splits both instants into
// seconds and nanoseconds first.
int64_t whole_seconds_between(Timestamp later, Timestamp earlier) {
  constexpr int64_t kNano = 1'000'000'000;
  const int64_t a = later.time_since_epoch().count();
  const int64_t b = earlier.time_since_epoch().count();
  if (int64_t difference = 0; !__builtin_sub_overflow(a, b, &difference)) {
    return difference / kNano;
  }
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

// matches is this thread's scratch set for the positions of `others`' set one analysis visits.
PositionSet& matches(const OtherVectors& others) {
  thread_local PositionSet set;
  set.reset(others.all().size());
  return set;
}

// visit_matches calls fn(const PreparedVector&) for the entries at the positions in `found`, in
// ascending order, leaving out the entry the analysis excluded.
template <class Fn>
void visit_matches(PositionSet& found, const OtherVectors& others, Fn&& fn) {
  const Position excluded = others.excluded();
  const std::span<const PreparedVector> entries = others.all().entries();
  found.visit([&](Position at) {
    if (at != excluded) fn(entries[at]);
    return true;
  });
}

float by_strength(const Proposal& p) { return p.strength; }
float by_score(const Proposal& p) { return p.score; }

RelationshipAnalyzer::Candidates materialise(const std::vector<Proposal>& found,
                                             const PreparedVector& vector, AlgorithmType kind) {
  RelationshipAnalyzer::Candidates out;
  out.reserve(found.size());
  for (const Proposal& p : found) {
    RelationshipCandidate c;
    c.source_id = std::string(p.from_other ? p.other->id() : vector.id());
    c.target_id = std::string(p.from_other ? vector.id() : p.other->id());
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

std::span<const RelationshipAnalyzer* const> registered_analyzers() {
  static const SimilarityAnalyzer similarity;
  static const MetadataAnalyzer metadata;
  static const TemporalAnalyzer temporal;
  static const HierarchicalAnalyzer hierarchical;
  static const RelationshipAnalyzer* const kRegistry[] = {&similarity, &metadata, &temporal,
                                                          &hierarchical};
  return kRegistry;
}

AnalyzerNeeds AnalyzerNeeds::of(AlgorithmType kind) {
  for (const RelationshipAnalyzer* analyzer : registered_analyzers()) {
    if (analyzer->algorithm_type() == kind) return analyzer->needs();
  }
  return {};
}

std::vector<std::string> hierarchy_path(const QuarnVector& vector) {
  std::vector<std::string> path;
  for (std::string_view piece : category_path_views(vector.metadata)) path.emplace_back(piece);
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
  const bool precomputed = others.dots_precomputed();
  const bool may_hold_self = others.may_hold_analysed();
  others.visit([&](const PreparedVector& other) {
    if (examined == examine || (precomputed && !other.has_dot)) return false;
    ++examined;
    if (may_hold_self && other.id() == vector.id()) return true;
    const std::span<const float> theirs = other.embedding;
    // Precomputed dot products come from the store, where every embedding has one length.
    if (!precomputed && theirs.size() != mine.size()) {
      failure = CoreError::invalid_parameter(
          "embedding_dimension",
          fmt::format("Mismatched dimensions: {} vs {}", mine.size(), theirs.size()));
      return false;
    }
    float s = 0.0f;
    if (vector.norm != 0.0f && other.norm != 0.0f) {
      s = similarity(precomputed ? other.dot
                                 : cosine_dot(mine.data(), vector.norm, theirs.data(), other.norm,
                                              mine.size()),
                     vector.norm, other.norm);
    }
    if (!proposes(s, config)) return true;
    const float confidence = clamp_unit((s - threshold) / (1.0f - threshold));
    found.push_back({&other, RelationshipType::Semantic, false, clamp_unit(s), confidence,
                     (confidence * 0.4f + s * 0.6f) * 0.9f});
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  rank_and_cut(found, config.max_relationships_per_vector, by_strength);
  return materialise(found, vector, AlgorithmType::Similarity);
}

// KeyTally is what the metadata analyzer learns of each match from the postings it walks: whether
// a category value is shared, whether the vector names it as a parent, and how many tags of each
// tag field the two share; one row of counters per position. It is one thread's scratch, cleared
// row by row as it is read.
class KeyTally {
 public:
  static constexpr uint32_t kCategory = 1;
  static constexpr uint32_t kParent = 2;

  // for_thread is this thread's tally, all clear. An analysis that ended by an exception before
  // reading all it counted never released the tally, so its counts are cleared here: the tally
  // answers for itself, whatever other analyses ran on the thread in between.
  static KeyTally& for_thread(size_t positions, size_t tag_fields) {
    thread_local KeyTally tally;
    if (tally.in_use_) std::fill(tally.rows_.begin(), tally.rows_.end(), 0u);
    tally.in_use_ = true;
    tally.stride_ = tag_fields + 1;
    if (tally.rows_.size() < positions * tally.stride_)
      tally.rows_.resize(positions * tally.stride_);
    return tally;
  }

  // row is the counters of the position `at`: its flags, then the shared tags of each field.
  uint32_t* row(Position at) { return rows_.data() + at * stride_; }
  void clear(Position at) { std::fill_n(row(at), stride_, 0u); }
  // release says every row counted has been read and cleared.
  void release() { in_use_ = false; }

 private:
  bool in_use_ = false;
  size_t stride_ = 1;
  std::vector<uint32_t> rows_;
};

namespace {

float category_score_of(float category_strength) {
  return (category_strength * 0.4f + category_strength * 0.6f) * 0.8f;
}
constexpr float kParentScore = MetadataAnalyzer::kParentProposal.score;

}  // namespace

MetadataAnalyzer::Scored MetadataAnalyzer::category_proposal(const AutoRelationshipConfig& config) {
  const float strength = config.metadata_config.category_match_strength;
  return {clamp_unit(strength), clamp_unit(strength), category_score_of(strength)};
}

MetadataAnalyzer::Scored MetadataAnalyzer::tag_proposal(size_t shared, size_t mine, size_t theirs,
                                                        const AutoRelationshipConfig& config) {
  const size_t either = mine + theirs - shared;
  const float overlap = static_cast<float>(shared) / static_cast<float>(either);
  const float weighted = overlap * config.metadata_config.tag_weight;
  const float m = std::isnan(weighted) ? 1.0f : std::min(weighted, 1.0f);
  return {clamp_unit(m), std::min(overlap, 1.0f), (overlap * 0.4f + m * 0.6f) * 0.8f};
}

bool MetadataAnalyzer::category_rule_proposes(const AutoRelationshipConfig& config) {
  return clamp_unit(config.metadata_config.category_match_strength) >= config.min_confidence;
}

float MetadataAnalyzer::best_tag_score(const AutoRelationshipConfig& config) {
  if (config.metadata_config.tag_weight < 0.0f) return std::numeric_limits<float>::infinity();
  return tag_proposal(1, 1, 1, config).score;
}

bool MetadataAnalyzer::tags_may_rank(const AutoRelationshipConfig& config,
                                     uint64_t category_proposals, uint64_t parent_proposals) {
  // When `limit` proposals of the other rules score above every tag proposal, no tag proposal
  // can make the cut and the tags need no walk.
  const float best = best_tag_score(config);
  const float category_score = category_score_of(config.metadata_config.category_match_strength);
  const uint64_t above_tags = (category_score > best ? category_proposals : 0) +
                              (kParentScore > best ? parent_proposals : 0);
  return above_tags < config.max_relationships_per_vector;
}

Result<RelationshipAnalyzer::Candidates> MetadataAnalyzer::analyze_prepared(
    const PreparedVector& vector, const OtherVectors& others,
    const AutoRelationshipConfig& config) const {
  const MetadataAnalyzerConfig& settings = config.metadata_config;
  const float min_confidence = config.min_confidence;
  const DetectionValues& mine = *vector.values;
  const bool may_hold_self = others.may_hold_analysed();
  const size_t tag_fields = mine.tag_set_count();

  const uint64_t limit = config.max_relationships_per_vector;
  if (limit == 0) return Candidates{};

  // Only another vector sharing a category value, a tag (any tag list when no tag needs to be
  // shared) or named as a parent can be proposed. Walking the postings of the vector's own keys
  // tells, for each of those, which rules hold and how many tags are shared, so no other
  // vector's values are read. A rule whose fixed confidence fails the filter proposes nothing:
  // its matches need no visit.
  const MatchIndex& index = others.index();
  PositionSet& found_matches = matches(others);
  KeyTally& tally = KeyTally::for_thread(others.all().size(), tag_fields);
  const std::span<const PreparedVector> entries = others.all().entries();
  const Position excluded = others.excluded();
  const auto eligible = [&](Position at) {
    return at != excluded && !(may_hold_self && entries[at].id() == vector.id());
  };
  const Scored category = category_proposal(config);
  // Proposals of the category and parent rules, counted up to `limit`, by their fixed scores.
  uint64_t category_proposals = 0;
  uint64_t parent_proposals = 0;
  const std::span<const TextKey> my_categories = mine.categories();
  if (category_rule_proposes(config)) {
    for (size_t k = 0; k < my_categories.size(); ++k) {
      if (!my_categories[k].present()) continue;
      // Category proposals share one score, so those after the first `limit` of a list rank
      // behind `limit` equal ones that come first: they can never make the cut.
      uint64_t taken = 0;
      for (const Position at : index.categories(k, my_categories[k])) {
        if (!eligible(at)) continue;
        found_matches.insert(at);
        uint32_t& flags = tally.row(at)[0];
        if ((flags & KeyTally::kCategory) == 0) ++category_proposals;
        flags |= KeyTally::kCategory;
        if (++taken == limit) break;
      }
    }
  }
  if (kParentProposal.confidence >= min_confidence) {
    for (const TextKey& parent : mine.parents()) {
      if (!parent.present()) continue;
      for (const Position at : index.identified(parent.text())) {
        if (!eligible(at)) continue;
        found_matches.insert(at);
        uint32_t& flags = tally.row(at)[0];
        if ((flags & KeyTally::kParent) == 0) ++parent_proposals;
        flags |= KeyTally::kParent;
      }
    }
  }
  const bool tags_walked = tags_may_rank(config, category_proposals, parent_proposals);
  for (size_t k = 0; tags_walked && k < tag_fields; ++k) {
    const std::span<const TextKey> set = mine.tag_set(k);
    if (set.empty()) continue;
    if (settings.min_shared_tags == 0) found_matches.insert_all(index.tagged(k));
    for (const TextKey& tag : set) {
      for (const Position at : index.tags(k, tag)) {
        found_matches.insert(at);
        ++tally.row(at)[1 + k];
      }
    }
  }

  // The rules, in the order a visit of every vector applies them.
  std::vector<Proposal> found;
  found_matches.visit([&](Position at) {
    const uint32_t* counted = tally.row(at);
    const uint32_t flags = counted[0];
    const PreparedVector& other = entries[at];
    if (!eligible(at)) {
      tally.clear(at);
      return true;
    }
    if (flags & KeyTally::kCategory) {
      keep_if_confident(found,
                        {&other, RelationshipType::Hierarchical, false, category.strength,
                         category.confidence, category.score},
                        min_confidence);
    }
    if (tags_walked) {
      const std::optional<Scored> tags = tag_rule(
          mine, [&](size_t k) { return index.tag_set_size(k, at); },
          [&](size_t k) { return counted[1 + k]; }, config);
      if (tags) {
        keep_if_confident(found,
                          {&other, RelationshipType::Associative, false, tags->strength,
                           tags->confidence, tags->score},
                          min_confidence);
      }
    }
    if (flags & KeyTally::kParent) {
      keep_if_confident(found,
                        {&other, RelationshipType::Hierarchical, true, kParentProposal.strength,
                         kParentProposal.confidence, kParentProposal.score},
                        min_confidence);
    }
    tally.clear(at);
    return true;
  });
  tally.release();
  rank_and_cut(found, config.max_relationships_per_vector, by_score);
  return materialise(found, vector, AlgorithmType::Metadata);
}

std::optional<float> TemporalAnalyzer::closeness(Timestamp a, Timestamp b, int64_t window) {
  const int64_t d = whole_seconds_between(a, b);
  const int64_t distance = d < 0 ? -d : d;  // |d| < 2^35: both instants fit the nanosecond clock
  if (distance > window) return std::nullopt;
  // A window of 0 gives 1 - 0/0, NaN: the engine's confidence filter removes such candidates.
  return 1.0f - static_cast<float>(distance) / static_cast<float>(window);
}

Result<RelationshipAnalyzer::Candidates> TemporalAnalyzer::analyze_prepared(
    const PreparedVector& vector, const OtherVectors& others,
    const AutoRelationshipConfig& config) const {
  const int64_t window = config.temporal_config.window_secs;
  const float factor = config.temporal_config.strength_factor;
  std::vector<Proposal> found;
  const std::optional<TimeReach> reach = TimeReach::of(vector.point_in_time, window);
  if (!reach) return materialise(found, vector, AlgorithmType::Temporal);
  const bool may_hold_self = others.may_hold_analysed();
  PositionSet& found_matches = matches(others);
  others.index().times_between(reach->from, reach->to,
                               [&](Position p) { found_matches.insert(p); });

  visit_matches(found_matches, others, [&](const PreparedVector& other) {
    if (may_hold_self && other.id() == vector.id()) return;
    const std::optional<float> close = closeness(vector.point_in_time, other.point_in_time, window);
    if (!close) return;
    const float closeness = *close;
    const float unclamped = closeness * factor;
    found.push_back({&other, RelationshipType::Temporal, false, strength(closeness, config),
                     clamp_unit(closeness), (closeness * 0.4f + unclamped * 0.6f) * 0.7f});
  });
  rank_and_cut(found, config.max_relationships_per_vector, by_strength);
  return materialise(found, vector, AlgorithmType::Temporal);
}

Result<RelationshipAnalyzer::Candidates> HierarchicalAnalyzer::analyze_prepared(
    const PreparedVector& vector, const OtherVectors& others,
    const AutoRelationshipConfig& config) const {
  const std::span<const TextKey> mine = vector.values->path();
  const uint64_t limit = config.max_relationships_per_vector;
  std::vector<Proposal> found;
  if (mine.empty() || limit == 0) return materialise(found, vector, AlgorithmType::Hierarchical);
  const bool may_hold_self = others.may_hold_analysed();
  const std::span<const PreparedVector> entries = others.all().entries();
  const Position excluded = others.excluded();
  const MatchIndex& index = others.index();
  const auto eligible = [&](Position at) {
    return at != excluded && !(may_hold_self && entries[at].id() == vector.id());
  };
  const auto consider = [&](const PreparedVector& other) {
    const std::span<const TextKey> theirs = other.values->path();
    const size_t shorter = std::min(mine.size(), theirs.size());
    size_t common = 0;
    while (common < shorter && same(mine[common], theirs[common])) ++common;
    if (common == 0) return;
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
  };

  // Only a vector with the very same path scores the most a relationship can (a full share, no
  // penalty), and equal scores rank in visiting order: when `limit` such vectors pass the filter,
  // they are the answer and no other needs a visit.
  std::vector<Position> same_path;
  for (const Position at : index.maybe_same_paths(mine)) {
    if (!eligible(at)) continue;
    const std::span<const TextKey> theirs = entries[at].values->path();
    if (!std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                    [](const TextKey& a, const TextKey& b) { return same(a, b); })) {
      continue;
    }
    same_path.push_back(at);
    if (same_path.size() == limit) break;
  }
  if (same_path.size() == limit && 1.0f >= config.min_confidence) {
    for (const Position at : same_path) consider(entries[at]);
  } else {
    // Two paths relate only when their first pieces are the same.
    for (const Position at : index.path_heads(mine[0])) {
      if (eligible(at)) consider(entries[at]);
    }
  }
  rank_and_cut(found, limit, by_score);
  return materialise(found, vector, AlgorithmType::Hierarchical);
}

}  // namespace quarndb
