#include "core/auto_relationships/engine.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "core/auto_relationships/analyzers.hpp"
#include "core/logging/log_targets.hpp"

namespace quarndb {
namespace {

using logging::Level;
using Clock = std::chrono::steady_clock;

int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void keep_confident(std::vector<RelationshipCandidate>& candidates, float min_confidence) {
  // A NaN on either side fails the comparison, so a NaN min_confidence removes everything.
  std::erase_if(candidates,
                [&](const RelationshipCandidate& c) { return !(c.confidence >= min_confidence); });
}

void rank_by_score(std::vector<RelationshipCandidate>& candidates) {
  // A NaN score is neither above nor below another, so it counts as equal to every score.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RelationshipCandidate& a, const RelationshipCandidate& b) {
                     return a.score > b.score;
                   });
}

}  // namespace

std::vector<RelationshipCandidate> dedupe_candidates(
    std::vector<RelationshipCandidate> candidates) {
  std::vector<bool> keep(candidates.size());
  {
    // The set views the candidates' identifiers, so it must be gone before any candidate moves.
    absl::flat_hash_set<std::pair<std::string_view, std::string_view>> seen;
    seen.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      keep[i] = seen.emplace(candidates[i].source_id, candidates[i].target_id).second;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!keep[i]) continue;
    if (kept != i) candidates[kept] = std::move(candidates[i]);
    ++kept;
  }
  candidates.resize(kept);
  return candidates;
}

AutoRelationshipEngine::AutoRelationshipEngine(AutoRelationshipConfig config)
    : config_(std::make_shared<const AutoRelationshipConfig>(std::move(config))) {
  for (const RelationshipAnalyzer* analyzer : registered_analyzers()) {
    if (!analyzer->is_enabled(*config_)) continue;
    enabled_.push_back(analyzer);
    needs_ |= analyzer->needs();
  }
  derivation_ = std::make_shared<const DerivationSettings>(DerivationSettings::of(*config_, needs_));
}

std::vector<RelationshipCandidate> AutoRelationshipEngine::analyze_vector(
    const QuarnVector& vector, const VectorMap& others,
    const AutoRelationshipConfig& config) const {
  if (!config.enabled) return {};
  // Preparing the vectors is part of the run (timestamps are parsed there), so the reported time
  // starts before it.
  const Clock::time_point start = Clock::now();
  const MapRows map(others, derivation_);
  const DetectionRows rows(map);
  return run(subject_of(vector, *derivation_, rows.find(vector.id)), rows, start);
}

std::vector<RelationshipCandidate> AutoRelationshipEngine::analyze_vector(
    const Subject& vector, const DetectionRows& others, const AutoRelationshipConfig& config) const {
  if (!config.enabled) return {};
  return run(vector, others, Clock::now());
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
    candidates.insert(candidates.end(), std::make_move_iterator(found->begin()),
                      std::make_move_iterator(found->end()));
  }
  QDB_LOG(Level::Debug, logging::kDetectionEngineTarget,
          "All analyzers found {} total candidates for vector {}", candidates.size(), id);

  keep_confident(candidates, config_->min_confidence);
  candidates = dedupe_candidates(std::move(candidates));
  rank_by_score(candidates);
  if (candidates.size() > config_->max_relationships_per_vector) {
    candidates.resize(static_cast<size_t>(config_->max_relationships_per_vector));
  }
  QDB_LOG(Level::Info, logging::kDetectionEngineTarget,
          "Auto-relationship detection completed for vector {}: {} candidates in {}ms", id,
          candidates.size(), elapsed_ms(start));
  return candidates;
}

std::vector<RelationshipCandidate> AutoRelationshipEngine::analyze_batch(
    const VectorMap& vectors, const AutoRelationshipConfig& config) const {
  if (!config.enabled) return {};
  // Every vector is keyed once; each run sees the others as the same rows.
  const MapRows map(vectors, derivation_);
  return analyze_batch(DetectionRows(map), config);
}

std::vector<RelationshipCandidate> AutoRelationshipEngine::analyze_batch(
    const DetectionRows& rows, const AutoRelationshipConfig& config) const {
  if (!config.enabled) return {};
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

  keep_confident(combined, config.min_confidence);
  combined = dedupe_candidates(std::move(combined));
  rank_by_score(combined);
  QDB_LOG(Level::Info, logging::kDetectionEngineTarget,
          "Batch auto-relationship analysis completed: {} candidates found in {}ms",
          combined.size(), elapsed_ms(start));
  return combined;
}

}  // namespace quarndb
