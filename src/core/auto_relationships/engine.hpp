// AutoRelationshipEngine: runs the analyzers of detection for one vector or for every vector of a
// set and turns their proposals into one ranked list of candidates. It proposes only; it reads the
// vectors it is given, and the database stores what it proposes.
//
//   AutoRelationshipEngine engine(config);
//   std::vector<RelationshipCandidate> found = engine.analyze_vector(subject, rows);
//
// Thread safety: an engine never changes after construction and takes no lock; any number of runs
// may proceed at once on one engine.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/auto_relationships/analyzer.hpp"
#include "core/auto_relationships/candidate.hpp"
#include "core/auto_relationships/config.hpp"
#include "core/records.hpp"

namespace quarndb {

class AutoRelationshipEngine {
 public:
  // The configuration is taken as it is, never validated. The analyzers are visited in the fixed
  // order Similarity, Metadata, Temporal, Hierarchical; that order decides which analyzer's
  // candidate survives when two propose the same ordered pair.
  explicit AutoRelationshipEngine(AutoRelationshipConfig config);

  // analyze_vector runs every enabled analyzer for `vector` against `others` (rows whose keys, and
  // the subject's values, are derived under derivation_settings()) and returns their candidates
  // filtered by confidence, freed of repeated pairs, ranked by score and cut to
  // `max_relationships_per_vector`.
  std::vector<RelationshipCandidate> analyze_vector(const Subject& vector,
                                                    const DetectionRows& others) const;
  // analyze_batch runs analyze_vector for every row against all the others and merges the
  // results: freed of repeated pairs (the earlier run wins), ranked by score, not cut.
  std::vector<RelationshipCandidate> analyze_batch(const DetectionRows& rows) const;

  // The same two over a caller's map of vectors, laid out as the store's rows (MapRows). Of the
  // caller's `config` analyze_vector reads only `enabled` (when false the run returns nothing and
  // logs nothing), analyze_batch `enabled` and `min_confidence`, by which it filters the merged
  // list once more; every other setting is the engine's own. For analyze_vector `others` should
  // leave `vector` out.
  std::vector<RelationshipCandidate> analyze_vector(const QuarnVector& vector,
                                                    const VectorMap& others,
                                                    const AutoRelationshipConfig& config) const;
  std::vector<RelationshipCandidate> analyze_batch(const VectorMap& vectors,
                                                   const AutoRelationshipConfig& config) const;

  // config is the engine's own configuration.
  const AutoRelationshipConfig& config() const { return *config_; }
  // derivation_settings ask for the derived values of every analyzer the configuration enables,
  // under the configuration's keys: the rows this engine analyses are keyed under them.
  const std::shared_ptr<const DerivationSettings>& derivation_settings() const {
    return derivation_;
  }

 private:
  // run is analyze_vector; its completion line reports the time elapsed since `start`.
  std::vector<RelationshipCandidate> run(const Subject& vector, const DetectionRows& others,
                                         std::chrono::steady_clock::time_point start) const;
  // batch is analyze_batch, whose merged list is filtered by `min_confidence` when given (each
  // run's list already is by the engine's own).
  std::vector<RelationshipCandidate> batch(const DetectionRows& rows,
                                           std::optional<float> min_confidence) const;

  std::shared_ptr<const AutoRelationshipConfig> config_;
  // The registered analyzers the configuration enables, in the registry's order.
  std::vector<const RelationshipAnalyzer*> enabled_;
  std::shared_ptr<const DerivationSettings> derivation_;
};

// dedupe_candidates keeps the first candidate of every ordered (source, target) pair, whatever the
// types, and keeps the survivors' order. (a, b) and (b, a) are different pairs.
std::vector<RelationshipCandidate> dedupe_candidates(std::vector<RelationshipCandidate> candidates);

}  // namespace quarndb
