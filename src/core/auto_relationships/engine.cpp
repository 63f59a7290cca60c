#include "core/auto_relationships/engine.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/auto_relationships/analyzers.hpp"
#include "core/flat_map.hpp"
#include "core/logging/log_targets.hpp"

namespace quarndb {
namespace {

using logging::Level;
using Clock = std::chrono::steady_clock;

int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

using PairSet = FlatSet<std::pair<std::string_view, std::string_view>>;

// first_of_each_pair lists, in order, the positions of the first candidate of each ordered
// (source, target) pair.
std::vector<size_t> first_of_each_pair(const std::vector<RelationshipCandidate>& candidates) {
  std::vector<size_t> order;
  order.reserve(candidates.size());
  PairSet seen;  // views the candidates' identifiers
  seen.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (seen.emplace(candidates[i].source_id, candidates[i].target_id).second) order.push_back(i);
  }
  return order;
}

// gather moves the candidates at `order` out, in that order.
std::vector<RelationshipCandidate> gather(std::vector<RelationshipCandidate>& candidates,
                                          const std::vector<size_t>& order) {
  std::vector<RelationshipCandidate> out;
  out.reserve(order.size());
  for (const size_t i : order) out.push_back(std::move(candidates[i]));
  return out;
}

// keep_confident keeps the candidates whose confidence reaches `min_confidence`. A NaN on either
// side fails the comparison, so a NaN min_confidence removes everything.
void keep_confident(std::vector<RelationshipCandidate>& candidates, float min_confidence) {
  std::erase_if(candidates,
                [&](const RelationshipCandidate& c) { return !(c.confidence >= min_confidence); });
}

// rank_by_score orders `order`, positions in `candidates` ascending, by score, highest first,
// keeping their order among equal scores: a stable sort. Without NaN scores, that is the order of
// (score descending, position ascending), which one 64-bit key per candidate gives, so a plain sort
// of numbers does it without reaching into the candidates or merging through a buffer. A NaN
// score is neither above nor below another, so it counts as equal to every score: only the stable
// sort itself says where it goes.
void rank_by_score(const std::vector<RelationshipCandidate>& candidates,
                   std::vector<size_t>& order) {
  const bool keyed = order.size() <= UINT32_MAX &&
                     std::none_of(order.begin(), order.end(),
                                  [&](size_t i) { return std::isnan(candidates[i].score); });
  if (!keyed) {
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return candidates[a].score > candidates[b].score;
    });
    return;
  }
  std::vector<uint64_t> keys;
  keys.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    // Both zeros are one score; the bits of the others, sign folded in, order like their values.
    const float score = candidates[order[k]].score == 0.0f ? 0.0f : candidates[order[k]].score;
    const auto bits = std::bit_cast<uint32_t>(score);
    const uint32_t ascending = (bits & 0x8000'0000u) != 0 ? ~bits : bits | 0x8000'0000u;
    keys.push_back(uint64_t{~ascending} << 32 | k);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<size_t> ranked;
  ranked.reserve(order.size());
  for (const uint64_t key : keys) ranked.push_back(order[static_cast<uint32_t>(key)]);
  order.swap(ranked);
}

// rank_candidates keeps the first candidate of every ordered pair, ranks those by score and cuts
// them to `limit`. Positions are ranked, not the candidates, so each candidate moves once; the
// ranking sees the same scores in the same order either way.
std::vector<RelationshipCandidate> rank_candidates(std::vector<RelationshipCandidate> candidates,
                                                   uint64_t limit) {
  std::vector<size_t> order = first_of_each_pair(candidates);
  rank_by_score(candidates, order);
  if (order.size() > limit) order.resize(static_cast<size_t>(limit));
  return gather(candidates, order);
}

}  // namespace

std::vector<RelationshipCandidate> dedupe_candidates(
    std::vector<RelationshipCandidate> candidates) {
  return gather(candidates, first_of_each_pair(candidates));
}

AutoRelationshipEngine::AutoRelationshipEngine(AutoRelationshipConfig config)
    : config_(std::make_shared<const AutoRelationshipConfig>(std::move(config))) {
  AnalyzerNeeds needs;
  for (const RelationshipAnalyzer* analyzer : registered_analyzers()) {
    if (!analyzer->is_enabled(*config_)) continue;
    enabled_.push_back(analyzer);
    needs |= analyzer->needs();
  }
  derivation_ = std::make_shared<const DerivationSettings>(DerivationSettings::of(*config_, needs));
}

std::vector<RelationshipCandidate> AutoRelationshipEngine::analyze_vector(
    const Subject& vector, const DetectionRows& others) const {
  return run(vector, others, Clock::now());
}

std::vector<RelationshipCandidate> AutoRelationshipEngine::analyze_vector(
    const QuarnVector& vector, const VectorMap& others,
    const AutoRelationshipConfig& config) const {
  if (!config.enabled) return {};
  // Laying the map out is part of the run (timestamps are parsed there), so the reported time
  // starts before it.
  const Clock::time_point start = Clock::now();
  const MapRows map(others, derivation_, &vector);
  return run(map.subject(), map.rows(), start);
}

std::vector<RelationshipCandidate> AutoRelationshipEngine::run(
    const Subject& vector, const DetectionRows& others,
    std::chrono::steady_clock::time_point start) const {
  const std::string_view id = vector.id;
  QDB_LOG(Level::Debug, logging::kDetectionEngineTarget,
          "Starting auto-relationship detection for vector: {}", id);

  std::vector<RelationshipCandidate> candidates;
  for (const RelationshipAnalyzer* analyzer : enabled_) {
    const AlgorithmType kind = analyzer->algorithm_type();
    auto found = analyzer->analyze(vector, others, *config_);
    if (!found) {
      // A failing analyzer costs only its own contribution.
      QDB_LOG(Level::Warn, logging::kDetectionEngineTarget, "Algorithm {} failed for vector {}: {}",
              variant_name(kind), id, found.error().message());
      continue;
    }
    QDB_LOG(Level::Debug, logging::kDetectionEngineTarget,
            "Algorithm {} found {} candidates for vector {}", variant_name(kind), found->size(),
            id);
    if (!analyzer->filters_by_confidence()) keep_confident(*found, config_->min_confidence);
    candidates.insert(candidates.end(), std::make_move_iterator(found->begin()),
                      std::make_move_iterator(found->end()));
  }
  QDB_LOG(Level::Debug, logging::kDetectionEngineTarget,
          "All analyzers found {} total candidates for vector {}", candidates.size(), id);

  candidates = rank_candidates(std::move(candidates), config_->max_relationships_per_vector);
  QDB_LOG(Level::Info, logging::kDetectionEngineTarget,
          "Auto-relationship detection completed for vector {}: {} candidates in {}ms", id,
          candidates.size(), elapsed_ms(start));
  return candidates;
}

std::vector<RelationshipCandidate> AutoRelationshipEngine::analyze_batch(
    const DetectionRows& rows) const {
  return batch(rows, std::nullopt);
}

std::vector<RelationshipCandidate> AutoRelationshipEngine::analyze_batch(
    const VectorMap& vectors, const AutoRelationshipConfig& config) const {
  if (!config.enabled) return {};
  const MapRows map(vectors, derivation_);
  return batch(map.rows(), config.min_confidence);
}

std::vector<RelationshipCandidate> AutoRelationshipEngine::batch(
    const DetectionRows& rows, std::optional<float> min_confidence) const {
  const Clock::time_point start = Clock::now();
  const size_t n = rows.size();
  QDB_LOG(Level::Info, logging::kDetectionEngineTarget,
          "Starting batch auto-relationship analysis for {} vectors", n);

  std::vector<RelationshipCandidate> combined;
  for (size_t i = 0; i < n; ++i) {
    // Each run's time covers its own analysis.
    const Clock::time_point run_start = Clock::now();
    std::vector<RelationshipCandidate> found =
        run(rows.subject_at(static_cast<Position>(i), *derivation_), rows, run_start);
    combined.insert(combined.end(), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));
    if (i % 100 == 0 || i + 1 == n) {
      QDB_LOG(Level::Debug, logging::kDetectionEngineTarget,
              "Batch analysis progress: {}/{} vectors processed", i + 1, n);
    }
  }

  if (min_confidence) keep_confident(combined, *min_confidence);
  combined = rank_candidates(std::move(combined), UINT64_MAX);
  QDB_LOG(Level::Info, logging::kDetectionEngineTarget,
          "Batch auto-relationship analysis completed: {} candidates found in {}ms",
          combined.size(), elapsed_ms(start));
  return combined;
}

}  // namespace quarndb
