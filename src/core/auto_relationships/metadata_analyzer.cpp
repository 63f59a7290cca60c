// The three metadata rules: a Hierarchical relationship for a shared category, an Associative one
// for shared tags, and a Hierarchical one from a parent the vector names; filtered by confidence,
// ranked by score. Only another vector sharing a category value, a tag (any tag list when no tag
// needs to be shared) or named as a parent can be proposed, so each rule looks the vector's own
// keys up, each hashed once for every shard; a rule whose fixed confidence fails the filter
// proposes nothing, and its keys need no lookup.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/auto_relationships/analyzers.hpp"
#include "core/auto_relationships/proposal.hpp"
#include "core/clamp_unit.hpp"

namespace quarndb {
namespace {

// The weight of the metadata rules in a proposal's score.
constexpr float kMetadataWeight = 0.8f;

using Scored = MetadataAnalyzer::Scored;
constexpr Scored kParentProposal{0.9f, 0.95f, score_of(0.95f, 0.9f, kMetadataWeight)};

Scored category_proposal(const AutoRelationshipConfig& config) {
  const float strength = config.metadata_config.category_match_strength;
  return {clamp_unit(strength), clamp_unit(strength),
          score_of(strength, strength, kMetadataWeight)};
}

// best_tag_score is the highest score a tag proposal may have: that of a full overlap when the
// weight is not negative, since the score then grows with the overlap; infinity when it is, since
// the rounded score of a negative weight may rise above both ends of the overlap's range.
float best_tag_score(const AutoRelationshipConfig& config) {
  if (config.metadata_config.tag_weight < 0.0f) return std::numeric_limits<float>::infinity();
  return MetadataAnalyzer::tag_proposal(1, 1, 1, config).score;
}

// The order of a rule's proposal for the other at `at` among those of a visit of every other
// vector: the others' order, then the order of the rules (category, tags, parent).
uint64_t order_of(Position at, uint32_t rule) { return uint64_t{at} * 4 + rule; }

constexpr uint32_t kCategory = 1;  // flags of a row: a category rule match, a named parent
constexpr uint32_t kParent = 2;

// MetadataSearch is one analysis: the vector's keys, looked up shard by shard, and what the rules
// proposed so far.
class MetadataSearch {
 public:
  MetadataSearch(const Subject& vector, const DetectionRows& others,
                 const AutoRelationshipConfig& config)
      : vector_(vector),
        others_(others),
        config_(config),
        limit_(config.max_relationships_per_vector),
        category_(category_proposal(config)),
        best_tag_(best_tag_score(config)),
        best_(limit_) {
    if (clamp_unit(config.metadata_config.category_match_strength) >= config.min_confidence) {
      gather_categories();
    }
    gather_tags();
    if (kParentProposal.confidence >= config.min_confidence) gather_parents();
  }

  // run visits the shards in order, and within each its matches ascending, each making its
  // proposals in the order of the rules: the order of a visit of every other vector.
  std::vector<BestProposals::Ranked> run() && {
    for (size_t s = 0; s < others_.shard_count(); ++s) {
      flagged_.clear();
      hits_.clear();
      flag_categories(s);
      flag_parents(s);
      merge_flags();
      // Once `limit` proposals outrank every tag proposal, or the kept ones do, no tag proposal
      // can make the cut: the tags need no lookup, here or in any later shard.
      if (tags_wanted_) {
        tags_wanted_ = tags_may_rank() && !(best_.full() && !(best_tag_ > best_.last().score));
      }
      if (tags_wanted_) gather_tag_hits(s);
      propose(s);
    }
    return std::move(best_).take_sorted();
  }

 private:
  struct CategoryKey {
    KeyRef key;
    uint64_t taken = 0;
  };
  struct TagKeys {
    uint32_t field;
    KeyRef any;
    std::vector<KeyRef> tags;
  };
  struct Flagged {
    uint32_t row;
    uint32_t flags;
  };
  struct TagHit {
    uint32_t row;
    uint32_t field;
    uint32_t shared;  // 1 for a shared tag, 0 for any tag at all
  };

  void gather_categories() {
    const std::span<const TextKey> mine = vector_.values.categories();
    for (size_t k = 0; k < mine.size(); ++k) {
      if (mine[k].present())
        categories_.push_back({KeyRef::of(KeyKind::Category, k, mine[k].text())});
    }
  }
  void gather_tags() {
    const DetectionValues& mine = vector_.values;
    for (size_t k = 0; k < mine.tag_set_count(); ++k) {
      const std::span<const TextKey> set = mine.tag_set(k);
      if (set.empty()) continue;
      TagKeys& keys = tags_.emplace_back(
          TagKeys{static_cast<uint32_t>(k), KeyRef::of(KeyKind::AnyTag, k, {}), {}});
      for (const TextKey& tag : set) keys.tags.push_back(KeyRef::of(KeyKind::Tag, k, tag.text()));
    }
  }
  void gather_parents() {
    for (const TextKey& parent : vector_.values.parents()) {
      if (!parent.present()) continue;
      const std::optional<Position> at = others_.find(parent.text());
      if (at && vector_.eligible(*at)) parents_.push_back(*at);
    }
    std::sort(parents_.begin(), parents_.end());
  }

  // flag_categories flags the shard's rows that share a category value with the vector. Category
  // proposals share one score, so those after the first `limit` of a field rank behind `limit`
  // equal ones that come first: they can never make the cut.
  void flag_categories(size_t s) {
    const Position begin = others_.shard_begin(s);
    for (CategoryKey& c : categories_) {
      if (c.taken == limit_) continue;
      others_.keys(s).rows_with(c.key, [&](uint32_t row) {
        if (!vector_.eligible(begin + row)) return true;
        flagged_.push_back({row, kCategory});
        return ++c.taken < limit_;
      });
    }
  }
  // flag_parents flags the shard's rows the vector names as its parents.
  void flag_parents(size_t s) {
    const Position begin = others_.shard_begin(s);
    for (; next_parent_ < parents_.size() && parents_[next_parent_] < others_.shard_end(s);
         ++next_parent_) {
      flagged_.push_back({parents_[next_parent_] - begin, kParent});
    }
  }
  // merge_flags gathers each row's flags into its last entry; a row counts once as a category
  // proposal, however many fields matched, as it is proposed once.
  void merge_flags() {
    std::sort(flagged_.begin(), flagged_.end(),
              [](const Flagged& a, const Flagged& b) { return a.row < b.row; });
    for (size_t i = 0; i < flagged_.size(); ++i) {
      if (i > 0 && flagged_[i - 1].row == flagged_[i].row)
        flagged_[i].flags |= flagged_[i - 1].flags;
      const bool last = i + 1 == flagged_.size() || flagged_[i + 1].row != flagged_[i].row;
      if (last && (flagged_[i].flags & kCategory) != 0) ++category_proposals_;
    }
  }
  // tags_may_rank tells whether a proposal for shared tags may make the cut beside the category
  // proposals counted so far: when `limit` proposals of the other rules score above every tag
  // proposal, none can. More of them never make it true again, so a count reached partway settles
  // it.
  bool tags_may_rank() const {
    const uint64_t above_tags = category_.score > best_tag_ ? category_proposals_ : 0;
    return above_tags < limit_;
  }
  // gather_tag_hits lists, by row and field, each tag of the vector a row of the shard holds too
  // (and each tag list at all, when no tag needs to be shared).
  void gather_tag_hits(size_t s) {
    const bool any_tag = config_.metadata_config.min_shared_tags == 0;
    const ShardKeys& keys = others_.keys(s);
    const Position begin = others_.shard_begin(s);
    for (const TagKeys& t : tags_) {
      const auto hit = [&](uint32_t shared) {
        return [&, shared](uint32_t row) {
          if (vector_.eligible(begin + row)) hits_.push_back({row, t.field, shared});
          return true;
        };
      };
      if (any_tag) keys.rows_with(t.any, hit(0));
      for (const KeyRef& tag : t.tags) keys.rows_with(tag, hit(1));
    }
    std::sort(hits_.begin(), hits_.end(), [](const TagHit& a, const TagHit& b) {
      return a.row != b.row ? a.row < b.row : a.field < b.field;
    });
  }

  // propose offers, row by row ascending, what each rule proposes for the flagged and hit rows.
  void propose(size_t s) {
    const Position begin = others_.shard_begin(s);
    size_t f = 0;
    size_t h = 0;
    while (f < flagged_.size() || h < hits_.size()) {
      constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
      const uint32_t row = std::min(f < flagged_.size() ? flagged_[f].row : kNone,
                                    h < hits_.size() ? hits_[h].row : kNone);
      uint32_t flags = 0;
      for (; f < flagged_.size() && flagged_[f].row == row; ++f) flags |= flagged_[f].flags;
      const size_t hits_begin = h;
      while (h < hits_.size() && hits_[h].row == row) ++h;
      const Position at = begin + row;
      if ((flags & kCategory) != 0) {
        offer_scored(at, RelationshipType::Hierarchical, false, category_, 0);
      }
      if (h > hits_begin) {
        if (const std::optional<Scored> tags = tag_rule(s, row, hits_begin, h)) {
          offer_scored(at, RelationshipType::Associative, false, *tags, 1);
        }
      }
      if ((flags & kParent) != 0) {
        offer_scored(at, RelationshipType::Hierarchical, true, kParentProposal, 2);
      }
    }
  }
  // tag_rule is the tag rule's proposal for `row`, whose hits are [begin, end): from the first tag
  // field where both hold tags and share at least `min_shared_tags`.
  std::optional<Scored> tag_rule(size_t s, uint32_t row, size_t begin, size_t end) const {
    const DetectionValues& mine = vector_.values;
    for (size_t k = 0; k < mine.tag_set_count(); ++k) {
      const size_t a = mine.tag_set(k).size();
      if (a == 0) continue;
      const size_t b = others_.keys(s).tag_set_size(k, row);
      if (b == 0) continue;
      size_t in_both = 0;
      for (size_t i = begin; i < end; ++i) {
        if (hits_[i].field == k) in_both += hits_[i].shared;
      }
      if (in_both < config_.metadata_config.min_shared_tags) continue;
      return MetadataAnalyzer::tag_proposal(in_both, a, b, config_);
    }
    return std::nullopt;
  }
  void offer_scored(Position at, RelationshipType type, bool from_other, const Scored& scored,
                    uint32_t rule) {
    offer_if_confident(best_, &Proposal::score,
                       {at, type, from_other, scored.strength, scored.confidence, scored.score},
                       order_of(at, rule), config_.min_confidence);
  }

  const Subject& vector_;
  const DetectionRows& others_;
  const AutoRelationshipConfig& config_;
  const uint64_t limit_;
  const Scored category_;
  const float best_tag_;
  std::vector<CategoryKey> categories_;
  std::vector<TagKeys> tags_;
  std::vector<Position> parents_;  // ascending
  size_t next_parent_ = 0;
  uint64_t category_proposals_ = 0;
  bool tags_wanted_ = true;
  std::vector<Flagged> flagged_;  // of the current shard
  std::vector<TagHit> hits_;      // of the current shard
  BestProposals best_;
};

}  // namespace

MetadataAnalyzer::Scored MetadataAnalyzer::tag_proposal(size_t shared, size_t mine, size_t theirs,
                                                        const AutoRelationshipConfig& config) {
  const size_t either = mine + theirs - shared;
  const float overlap = static_cast<float>(shared) / static_cast<float>(either);
  const float weighted = overlap * config.metadata_config.tag_weight;
  const float m = std::isnan(weighted) ? 1.0f : std::min(weighted, 1.0f);
  return {clamp_unit(m), std::min(overlap, 1.0f), score_of(overlap, m, kMetadataWeight)};
}

Result<RelationshipAnalyzer::Candidates> MetadataAnalyzer::analyze_rows(
    const Subject& vector, const DetectionRows& others, const AutoRelationshipConfig& config) {
  if (config.max_relationships_per_vector == 0) return Candidates{};
  return materialise(MetadataSearch(vector, others, config).run(), vector, others,
                     AlgorithmType::Metadata);
}

}  // namespace quarndb
