// The temporal rule: a Temporal relationship to every other whose point in time lies within the
// window of the vector's own, stronger the closer it is, ranked by strength.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/auto_relationships/analyzers.hpp"
#include "core/auto_relationships/proposal.hpp"
#include "core/clamp_unit.hpp"

namespace quarndb {
namespace {

// The weight of the temporal rule in a proposal's score.
constexpr float kTemporalWeight = 0.7f;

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

// closeness is 1 - d / window for two points in time d whole seconds apart, nothing when they lie
// farther apart than the window.
std::optional<float> closeness(Timestamp a, Timestamp b, int64_t window) {
  const int64_t d = whole_seconds_between(a, b);
  const int64_t distance = d < 0 ? -d : d;  // |d| < 2^35: both instants fit the nanosecond clock
  if (distance > window) return std::nullopt;
  // A window of 0 gives 1 - 0/0, NaN: the engine's confidence filter removes such candidates.
  return 1.0f - static_cast<float>(distance) / static_cast<float>(window);
}

// TimeReach is the range of points in time the analyzer looks up for a vector at `at` with a
// window of `window_secs`: every instant whose whole-second distance from `at` may be within the
// window. Nothing when the window is negative, which relates nothing.
struct TimeReach {
  Timestamp from;
  Timestamp to;

  static std::optional<TimeReach> of(Timestamp at, int64_t window_secs) {
    // No distance is negative, so a negative window relates nothing.
    if (window_secs < 0) return std::nullopt;
    // Whole seconds are truncated toward zero, so every instant less than window + 1 seconds
    // away is within the window: the range holds every match and the rule decides. A window of
    // 2^33 seconds or more spans every instant the nanosecond clock holds.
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

}  // namespace

Result<RelationshipAnalyzer::Candidates> TemporalAnalyzer::analyze_rows(
    const Subject& vector, const DetectionRows& others, const AutoRelationshipConfig& config) {
  const int64_t window = config.temporal_config.window_secs;
  const float factor = config.temporal_config.strength_factor;
  const uint64_t limit = config.max_relationships_per_vector;
  const std::optional<TimeReach> reach = TimeReach::of(vector.time, window);
  if (!reach) return Candidates{};
  const auto strength = [&](float close) { return clamp_unit(close * factor); };
  const auto proposal = [&](Position at, Timestamp time) -> std::optional<Proposal> {
    const std::optional<float> close = closeness(vector.time, time, window);
    if (!close) return std::nullopt;
    const float c = *close;
    return Proposal{at,
                    RelationshipType::Temporal,
                    false,
                    strength(c),
                    clamp_unit(c),
                    score_of(c, c * factor, kTemporalWeight)};
  };

  // Unless the window is positive and the factor finite, a strength may be NaN, and strengths
  // that may be NaN rank only by the full sort of every match, in order.
  if (!(window > 0 && std::isfinite(factor))) {
    std::vector<BestProposals::Ranked> found;
    for (size_t s = 0; s < others.shard_count(); ++s) {
      const Position begin = others.shard_begin(s);
      others.keys(s).rows_between(reach->from, reach->to, [&](uint32_t row, Timestamp time) {
        if (vector.eligible(begin + row)) {
          if (const std::optional<Proposal> made = proposal(begin + row, time)) {
            found.push_back({made->strength, begin + row, *made});
          }
        }
        return true;
      });
    }
    // The stable sort that defines the ranking: a NaN compares equal to everything, so only the
    // full sort of every match, in order, says where it goes.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.order < b.order; });
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    if (found.size() > limit) found.resize(static_cast<size_t>(limit));
    return materialise(found, vector, others, AlgorithmType::Temporal);
  }

  // When strength never grows with distance, a walk out from the vector's time may stop at the
  // first row that the `limit` strongest seen outrank: every farther one is no stronger.
  const bool nearest_first = factor >= 0.0f;
  const float strongest = strength(1.0f);
  BestProposals best(limit);
  for (size_t s = 0; s < others.shard_count() && limit > 0; ++s) {
    // Every later row comes after the ones kept: once they all have the strength of the same
    // instant, no later row is kept.
    if (best.full() && !(strongest > best.last().score)) break;
    const Position begin = others.shard_begin(s);
    const auto consider = [&](uint32_t row, Timestamp time) {
      if (!vector.eligible(begin + row)) return true;
      const std::optional<Proposal> made = proposal(begin + row, time);
      if (!made) return !nearest_first;
      if (!offer(best, &Proposal::strength, *made, begin + row)) {
        return !(nearest_first && made->strength < best.last().score);
      }
      return true;
    };
    if (nearest_first) {
      others.keys(s).rows_nearest(vector.time, reach->from, reach->to, consider);
    } else {
      others.keys(s).rows_between(reach->from, reach->to, consider);
    }
  }
  return materialise(std::move(best).take_sorted(), vector, others, AlgorithmType::Temporal);
}

}  // namespace quarndb
