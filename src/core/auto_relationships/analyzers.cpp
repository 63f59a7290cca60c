#include "core/auto_relationships/analyzers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/auto_relationships/shard_keys.hpp"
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

// TimeReach is the range of points in time the temporal analyzer looks up for a vector at `at`
// with a window of `window_secs`: every instant whose whole-second distance from `at` may be
// within the window. Nothing when the window is negative, which relates nothing.
struct TimeReach {
  Timestamp from;
  Timestamp to;

  static std::optional<TimeReach> of(Timestamp at, int64_t window_secs) {
    // No distance is negative, so a negative window relates nothing.
    if (window_secs < 0) return std::nullopt;
    // Whole seconds are truncated toward zero, so every instant less than window + 1 seconds
    // away is within the window: the range holds every match and the analyzer's rule decides. A
    // window of 2^33 seconds or more spans every instant the nanosecond clock holds.
    constexpr int64_t kNano = 1'000'000'000;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const int64_t t = at.time_since_epoch().count();
    int64_t from = kMin;
    int64_t to = kMax;
    if (window_secs < kMax / kNano - 1) {
      const int64_t reach = (window_secs + 1) * kNano;
      from = t >= kMin + reach ? t - reach : kMin;
      to = t <= kMax - reach ? t + reach : kMax;
    }
    return TimeReach{Timestamp(Timestamp::duration(from)), Timestamp(Timestamp::duration(to))};
  }
};

// Proposal is a candidate before it is materialised: identifiers are copied only for the
// proposals that survive an analyzer's cut. `order` is its place in the order an analysis over
// every other vector makes proposals (the others' order, then the order of the rules), which
// breaks ties of rank.
struct Proposal {
  Position other;
  RelationshipType type;
  bool from_other;  // the other vector is the source
  float strength;
  float confidence;
  float score;
  uint64_t order;
};

using RankKey = float Proposal::*;

// Best keeps the `limit` proposals that rank first by `key`, highest first, the lower order first
// among equal keys: what a stable sort of every proposal, listed in order, cut to `limit` keeps,
// whatever order they are offered in, as long as no key is NaN (an analyzer whose keys may be NaN
// ranks with rank_and_cut instead). The worst kept lies on top of a heap, so a proposal that
// cannot be kept costs one comparison.
class Best {
 public:
  Best(uint64_t limit, RankKey key) : limit_(limit), key_(key) {}

  // offer keeps `p` unless `limit` kept proposals rank before it: then it never can be kept, and
  // offer returns false.
  bool offer(const Proposal& p) {
    const auto ranks_before = [&](const Proposal& a, const Proposal& b) {
      return a.*key_ > b.*key_ || (a.*key_ == b.*key_ && a.order < b.order);
    };
    if (limit_ == 0) return false;
    if (kept_.size() == limit_) {
      if (ranks_before(kept_.front(), p)) return false;
      std::pop_heap(kept_.begin(), kept_.end(), ranks_before);
      kept_.back() = p;
    } else {
      kept_.push_back(p);
    }
    std::push_heap(kept_.begin(), kept_.end(), ranks_before);
    return true;
  }
  // full holds once `limit` proposals are kept; worst is then the key of the last of them.
  bool full() const { return limit_ > 0 && kept_.size() == limit_; }
  float worst() const { return kept_.front().*key_; }

  // ranked gives the kept proposals in rank order.
  std::vector<Proposal> ranked() && {
    std::sort(kept_.begin(), kept_.end(), [&](const Proposal& a, const Proposal& b) {
      return a.*key_ > b.*key_ || (a.*key_ == b.*key_ && a.order < b.order);
    });
    return std::move(kept_);
  }

 private:
  uint64_t limit_;
  RankKey key_;
  std::vector<Proposal> kept_;
};

// rank_and_cut orders proposals listed in order by `key`, highest first, keeping their order among
// equal keys, and keeps the first `limit`: the stable sort that defines the ranking, for keys that
// may be NaN (a NaN compares equal to everything, so only the full sort says where it goes).
void rank_and_cut(std::vector<Proposal>& found, uint64_t limit, RankKey key) {
  std::stable_sort(found.begin(), found.end(),
                   [&](const Proposal& a, const Proposal& b) { return a.*key > b.*key; });
  if (found.size() > limit) found.resize(static_cast<size_t>(limit));
}

// offer_if_confident offers a proposal that passes the confidence filter. Filtering as proposals
// are made keeps exactly those a filter over the finished list would keep, without ranking the
// many that fail it. A NaN on either side fails the comparison.
void offer_if_confident(Best& best, const Proposal& proposal, float min_confidence) {
  if (proposal.confidence >= min_confidence) best.offer(proposal);
}

RelationshipAnalyzer::Candidates materialise(const std::vector<Proposal>& found,
                                             const Subject& vector, const DetectionRows& others,
                                             AlgorithmType kind) {
  RelationshipAnalyzer::Candidates out;
  out.reserve(found.size());
  for (const Proposal& p : found) {
    const std::string_view other = others.id(p.other);
    RelationshipCandidate c;
    c.source_id = std::string(p.from_other ? other : vector.id);
    c.target_id = std::string(p.from_other ? vector.id : other);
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

DerivationSettings DerivationSettings::of(const AutoRelationshipConfig& config,
                                          AnalyzerNeeds needs) {
  DerivationSettings settings;
  settings.needs = needs;
  if (needs.metadata) {
    settings.category_fields = config.metadata_config.category_fields;
    settings.parent_fields = config.metadata_config.parent_fields;
    settings.tag_fields = config.metadata_config.tag_fields;
  }
  if (needs.temporal) settings.timestamp_fields = config.temporal_config.timestamp_fields;
  return settings;
}

std::vector<std::string> hierarchy_path(const QuarnVector& vector) {
  std::vector<std::string> path;
  for (std::string_view piece : category_path_views(vector.metadata)) path.emplace_back(piece);
  return path;
}

Result<RelationshipAnalyzer::Candidates> SimilarityAnalyzer::analyze_rows(
    const Subject& vector, const DetectionRows& others,
    const AutoRelationshipConfig& config) const {
  const std::span<const float> mine = vector.embedding;
  // The vector's own row is no other; a row under its identifier counts towards the examined
  // number, though it is never proposed.
  const uint64_t count = others.size() - (vector.excluded ? 1 : 0);
  const uint64_t examine = std::min<uint64_t>(count, config.max_analysis_candidates);
  uint64_t examined = 0;
  std::optional<CoreError> failure;
  Best best(config.max_relationships_per_vector, &Proposal::strength);
  others.visit_embeddings([&](Position at, std::span<const float> theirs, float norm) {
    if (examined == examine) return false;
    if (at == vector.excluded) return true;
    ++examined;
    if (at == vector.unproposed) return true;
    // Only a map may hold embeddings of another length: the store holds one length.
    if (theirs.size() != mine.size()) {
      failure = CoreError::invalid_parameter(
          "embedding_dimension",
          fmt::format("Mismatched dimensions: {} vs {}", mine.size(), theirs.size()));
      return false;
    }
    float s = 0.0f;
    if (vector.norm != 0.0f && norm != 0.0f) {
      s = similarity(cosine_dot(mine.data(), vector.norm, theirs.data(), norm, mine.size()),
                     vector.norm, norm);
    }
    if (!proposes(s, config)) return true;
    const float confidence = SimilarityAnalyzer::confidence(s, config);
    best.offer({at, RelationshipType::Semantic, false, clamp_unit(s), confidence,
                (confidence * 0.4f + s * 0.6f) * 0.9f, at});
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return materialise(std::move(best).ranked(), vector, others, AlgorithmType::Similarity);
}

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

Result<RelationshipAnalyzer::Candidates> MetadataAnalyzer::analyze_rows(
    const Subject& vector, const DetectionRows& others,
    const AutoRelationshipConfig& config) const {
  const uint64_t limit = config.max_relationships_per_vector;
  if (limit == 0) return Candidates{};
  const float min_confidence = config.min_confidence;
  const DetectionValues& mine = vector.values;
  const Scored category = category_proposal(config);
  const bool parents_propose = kParentProposal.confidence >= min_confidence;
  const float best_tag = best_tag_score(config);

  // Only another vector sharing a category value, a tag (any tag list when no tag needs to be
  // shared) or named as a parent can be proposed, so the vector's own keys are looked up, each
  // hashed once for every part. A rule whose fixed confidence fails the filter proposes nothing:
  // its keys need no lookup.
  struct CategoryKey {
    KeyRef key;
    uint64_t taken = 0;
  };
  std::vector<CategoryKey> categories;
  if (category_rule_proposes(config)) {
    const std::span<const TextKey> my_categories = mine.categories();
    for (size_t k = 0; k < my_categories.size(); ++k) {
      if (my_categories[k].present()) {
        categories.push_back({KeyRef::of(KeyKind::Category, k, my_categories[k].text())});
      }
    }
  }
  struct TagKeys {
    uint32_t field;
    KeyRef any;
    std::vector<KeyRef> tags;
  };
  std::vector<TagKeys> tag_keys;
  for (size_t k = 0; k < mine.tag_set_count(); ++k) {
    const std::span<const TextKey> set = mine.tag_set(k);
    if (set.empty()) continue;
    TagKeys& keys = tag_keys.emplace_back(
        TagKeys{static_cast<uint32_t>(k), KeyRef::of(KeyKind::AnyTag, k, {}), {}});
    for (const TextKey& tag : set) keys.tags.push_back(KeyRef::of(KeyKind::Tag, k, tag.text()));
  }
  std::vector<Position> parents;
  if (parents_propose) {
    for (const TextKey& parent : mine.parents()) {
      if (!parent.present()) continue;
      const std::optional<Position> at = others.find(parent.text());
      if (at && vector.eligible(*at)) parents.push_back(*at);
    }
    std::sort(parents.begin(), parents.end());
  }

  // The parts are visited in order, and within each its matches ascending, each making its
  // proposals in the order of the rules (category, tags, parent): the order of a visit of every
  // other vector.
  constexpr uint32_t kCategory = 1;
  constexpr uint32_t kParent = 2;
  struct Flagged {
    uint32_t row;
    uint32_t flags;
  };
  struct TagHit {
    uint32_t row;
    uint32_t field;
    uint32_t shared;  // 1 for a shared tag, 0 for any tag at all
  };
  std::vector<Flagged> flagged;
  std::vector<TagHit> hits;
  Best best(limit, &Proposal::score);
  uint64_t category_proposals = 0;
  bool tags_wanted = true;
  size_t next_parent = 0;
  for (size_t p = 0; p < others.part_count(); ++p) {
    const ShardKeys& keys = others.keys(p);
    const Position begin = others.part_begin(p);
    const auto eligible = [&](uint32_t row) { return vector.eligible(begin + row); };
    flagged.clear();
    hits.clear();
    // Category proposals share one score, so those after the first `limit` of a field rank
    // behind `limit` equal ones that come first: they can never make the cut.
    for (CategoryKey& c : categories) {
      if (c.taken == limit) continue;
      keys.rows_with(c.key, [&](uint32_t row) {
        if (!eligible(row)) return true;
        flagged.push_back({row, kCategory});
        return ++c.taken < limit;
      });
    }
    for (; next_parent < parents.size() && parents[next_parent] < others.part_end(p);
         ++next_parent) {
      flagged.push_back({parents[next_parent] - begin, kParent});
    }
    // Each row's flags gathered into its last entry; a row counts once as a category proposal,
    // however many fields matched, as it is proposed once.
    std::sort(flagged.begin(), flagged.end(),
              [](const Flagged& a, const Flagged& b) { return a.row < b.row; });
    for (size_t i = 0; i < flagged.size(); ++i) {
      if (i > 0 && flagged[i - 1].row == flagged[i].row) flagged[i].flags |= flagged[i - 1].flags;
      const bool last = i + 1 == flagged.size() || flagged[i + 1].row != flagged[i].row;
      if (last && (flagged[i].flags & kCategory) != 0) ++category_proposals;
    }
    // Once `limit` proposals outrank every tag proposal, or the kept ones do, no tag proposal
    // can make the cut: the tags need no lookup, here or in any later part.
    if (tags_wanted) {
      tags_wanted = tags_may_rank(config, category_proposals, 0) &&
                    !(best.full() && !(best_tag > best.worst()));
    }
    if (tags_wanted) {
      const bool any_tag = config.metadata_config.min_shared_tags == 0;
      for (const TagKeys& t : tag_keys) {
        const auto hit = [&](uint32_t shared) {
          return [&, shared](uint32_t row) {
            if (eligible(row)) hits.push_back({row, t.field, shared});
            return true;
          };
        };
        if (any_tag) keys.rows_with(t.any, hit(0));
        for (const KeyRef& tag : t.tags) keys.rows_with(tag, hit(1));
      }
      std::sort(hits.begin(), hits.end(), [](const TagHit& a, const TagHit& b) {
        return a.row != b.row ? a.row < b.row : a.field < b.field;
      });
    }

    size_t f = 0;
    size_t h = 0;
    while (f < flagged.size() || h < hits.size()) {
      constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
      const uint32_t row = std::min(f < flagged.size() ? flagged[f].row : kNone,
                                    h < hits.size() ? hits[h].row : kNone);
      uint32_t flags = 0;
      for (; f < flagged.size() && flagged[f].row == row; ++f) flags |= flagged[f].flags;
      const size_t hits_begin = h;
      while (h < hits.size() && hits[h].row == row) ++h;
      const Position at = begin + row;
      if ((flags & kCategory) != 0) {
        offer_if_confident(best,
                           {at, RelationshipType::Hierarchical, false, category.strength,
                            category.confidence, category.score, uint64_t{at} * 4},
                           min_confidence);
      }
      if (h > hits_begin) {
        const std::optional<Scored> tags = tag_rule(
            mine, [&](size_t k) { return keys.tag_set_size(k, row); },
            [&](size_t k) {
              size_t shared = 0;
              for (size_t i = hits_begin; i < h; ++i) {
                if (hits[i].field == k) shared += hits[i].shared;
              }
              return shared;
            },
            config);
        if (tags) {
          offer_if_confident(best,
                             {at, RelationshipType::Associative, false, tags->strength,
                              tags->confidence, tags->score, uint64_t{at} * 4 + 1},
                             min_confidence);
        }
      }
      if ((flags & kParent) != 0) {
        best.offer({at, RelationshipType::Hierarchical, true, kParentProposal.strength,
                    kParentProposal.confidence, kParentProposal.score, uint64_t{at} * 4 + 2});
      }
    }
  }
  return materialise(std::move(best).ranked(), vector, others, AlgorithmType::Metadata);
}

std::optional<float> TemporalAnalyzer::closeness(Timestamp a, Timestamp b, int64_t window) {
  const int64_t d = whole_seconds_between(a, b);
  const int64_t distance = d < 0 ? -d : d;  // |d| < 2^35: both instants fit the nanosecond clock
  if (distance > window) return std::nullopt;
  // A window of 0 gives 1 - 0/0, NaN: the engine's confidence filter removes such candidates.
  return 1.0f - static_cast<float>(distance) / static_cast<float>(window);
}

Result<RelationshipAnalyzer::Candidates> TemporalAnalyzer::analyze_rows(
    const Subject& vector, const DetectionRows& others,
    const AutoRelationshipConfig& config) const {
  const int64_t window = config.temporal_config.window_secs;
  const float factor = config.temporal_config.strength_factor;
  const uint64_t limit = config.max_relationships_per_vector;
  const std::optional<TimeReach> reach = TimeReach::of(vector.time, window);
  if (!reach) return Candidates{};
  const auto proposal = [&](Position at, Timestamp time) -> std::optional<Proposal> {
    const std::optional<float> close = closeness(vector.time, time, window);
    if (!close) return std::nullopt;
    const float c = *close;
    return Proposal{at,
                    RelationshipType::Temporal,
                    false,
                    strength(c, config),
                    clamp_unit(c),
                    (c * 0.4f + c * factor * 0.6f) * 0.7f,
                    at};
  };

  if (!strengths_ordered(config)) {
    // Strengths that may be NaN rank only by the full sort of every match, in order.
    std::vector<Proposal> found;
    for (size_t p = 0; p < others.part_count(); ++p) {
      const Position begin = others.part_begin(p);
      others.keys(p).rows_between(reach->from, reach->to, [&](uint32_t row, Timestamp time) {
        if (vector.eligible(begin + row)) {
          if (std::optional<Proposal> made = proposal(begin + row, time)) found.push_back(*made);
        }
        return true;
      });
    }
    std::sort(found.begin(), found.end(),
              [](const Proposal& a, const Proposal& b) { return a.order < b.order; });
    rank_and_cut(found, limit, &Proposal::strength);
    return materialise(found, vector, others, AlgorithmType::Temporal);
  }

  // When strength never grows with distance, a walk out from the vector's time may stop at the
  // first row that the `limit` strongest seen outrank: every farther one is no stronger.
  const bool nearest_first = factor >= 0.0f;
  const float strongest = strength(1.0f, config);
  Best best(limit, &Proposal::strength);
  for (size_t p = 0; p < others.part_count() && limit > 0; ++p) {
    // Every later row comes after the ones kept: once they all have the strength of the same
    // instant, no later row is kept.
    if (best.full() && !(strongest > best.worst())) break;
    const Position begin = others.part_begin(p);
    const auto consider = [&](uint32_t row, Timestamp time) {
      if (!vector.eligible(begin + row)) return true;
      const std::optional<Proposal> made = proposal(begin + row, time);
      if (!made) return !nearest_first;
      if (!best.offer(*made)) return !(nearest_first && made->strength < best.worst());
      return true;
    };
    if (nearest_first) {
      others.keys(p).rows_nearest(vector.time, reach->from, reach->to, consider);
    } else {
      others.keys(p).rows_between(reach->from, reach->to, consider);
    }
  }
  return materialise(std::move(best).ranked(), vector, others, AlgorithmType::Temporal);
}

Result<RelationshipAnalyzer::Candidates> HierarchicalAnalyzer::analyze_rows(
    const Subject& vector, const DetectionRows& others,
    const AutoRelationshipConfig& config) const {
  const std::span<const TextKey> mine = vector.values.path();
  const uint64_t limit = config.max_relationships_per_vector;
  if (mine.empty() || limit == 0) return Candidates{};
  const size_t length = mine.size();
  // A row filed under the vector's first j pieces shares at least j leading pieces with it.
  const std::vector<std::string> prefixes = path_prefixes(mine);
  std::vector<KeyRef> runs;
  for (const std::string& prefix : prefixes) {
    runs.push_back(KeyRef::of(KeyKind::PathPrefix, 0, prefix));
  }

  Best best(limit, &Proposal::score);
  const auto consider = [&](Position at, size_t common, size_t theirs) {
    const int64_t d = static_cast<int64_t>(length) - static_cast<int64_t>(theirs);
    const float share = static_cast<float>(common) / static_cast<float>(std::max(length, theirs));
    const float penalty = std::min(0.1f * static_cast<float>(d < 0 ? -d : d), 0.5f);
    float rank = share - penalty;
    if (rank < 0.1f) rank = 0.1f;
    // The more general vector (shorter path) is the source; equal depths relate as peers.
    offer_if_confident(
        best,
        {at, d == 0 ? RelationshipType::Semantic : RelationshipType::Hierarchical, d > 0,
         std::min(rank, 1.0f), std::min(share, 1.0f), (share * 0.4f + rank * 0.6f) * 0.85f, at},
        config.min_confidence);
  };

  // Only a vector with the very same path scores the most a relationship can (a full share, no
  // penalty), and equal scores rank in visiting order: when `limit` such vectors pass the filter,
  // they are the answer and no other needs a visit.
  std::vector<Position> same_path;
  for (size_t p = 0; p < others.part_count() && same_path.size() < limit; ++p) {
    const ShardKeys& keys = others.keys(p);
    const Position begin = others.part_begin(p);
    keys.rows_with(runs.back(), [&](uint32_t row) {
      if (vector.eligible(begin + row) && keys.path_length(row) == length) {
        same_path.push_back(begin + row);
      }
      return same_path.size() < limit;
    });
  }
  if (same_path.size() == limit && 1.0f >= config.min_confidence) {
    for (const Position at : same_path) consider(at, length, length);
    return materialise(std::move(best).ranked(), vector, others, AlgorithmType::Hierarchical);
  }

  // Otherwise every row whose path begins with the same piece is considered: how many of the
  // vector's leading runs a row is filed under is how many pieces the two share first.
  std::vector<uint32_t> filed;
  for (size_t p = 0; p < others.part_count(); ++p) {
    const ShardKeys& keys = others.keys(p);
    const Position begin = others.part_begin(p);
    filed.clear();
    for (const KeyRef& run : runs) {
      keys.rows_with(run, [&](uint32_t row) {
        filed.push_back(row);
        return true;
      });
    }
    std::sort(filed.begin(), filed.end());
    for (size_t i = 0; i < filed.size();) {
      size_t j = i;
      while (j < filed.size() && filed[j] == filed[i]) ++j;
      if (vector.eligible(begin + filed[i])) {
        consider(begin + filed[i], j - i, keys.path_length(filed[i]));
      }
      i = j;
    }
  }
  return materialise(std::move(best).ranked(), vector, others, AlgorithmType::Hierarchical);
}

}  // namespace quarndb
