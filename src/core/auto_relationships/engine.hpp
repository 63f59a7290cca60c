// AutoRelationshipEngine: runs the analyzers of detection for one vector or for every vector of a
// set and turns their proposals into one ranked list of candidates. It proposes only; it reads the
// vectors it is given, and the database stores what it proposes.
//
//   AutoRelationshipEngine engine(config);
//   std::vector<RelationshipCandidate> found = engine.analyze_vector(vector, others, config);
//
// Thread safety: an engine never changes after construction and takes no lock; any number of runs
// may proceed at once on one engine.
#pragma once

#include <chrono>
#include <memory>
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

  // analyze_vector runs every enabled analyzer for `vector` against `others` (which should leave
  // `vector` out) and returns their candidates filtered by confidence, freed of repeated pairs,
  // ranked by score and cut to `max_relationships_per_vector`. Of `config` only `enabled` is read:
  // when false the run returns nothing and logs nothing. Every other setting is the engine's own.
  std::vector<RelationshipCandidate> analyze_vector(const QuarnVector& vector,
                                                    const VectorMap& others,
                                                    const AutoRelationshipConfig& config) const;

  // analyze_batch runs analyze_vector for every vector of `vectors` against all the others and
  // merges the results: filtered by `config.min_confidence`, freed of repeated pairs (the earlier
  // run wins), ranked by score, not cut. Of `config` only `enabled` and `min_confidence` are read.
  std::vector<RelationshipCandidate> analyze_batch(const VectorMap& vectors,
                                                   const AutoRelationshipConfig& config) const;

  // analyze_vector and analyze_batch over rows whose keys (and the subject's values) are derived
  // under this engine's derivation_settings(): `vector` against `others`, and every row against
  // all the others.
  std::vector<RelationshipCandidate> analyze_vector(const Subject& vector,
                                                    const DetectionRows& others,
                                                    const AutoRelationshipConfig& config) const;
  std::vector<RelationshipCandidate> analyze_batch(const DetectionRows& rows,
                                                   const AutoRelationshipConfig& config) const;

  // config is the engine's own configuration.
  const AutoRelationshipConfig& config() const { return *config_; }
  // needs asks for the derived values of every analyzer the configuration enables.
  AnalyzerNeeds needs() const { return needs_; }
  // derivation_settings are the settings of needs() and the configuration's keys, under which
  // the rows this engine analyses are keyed.
  const std::shared_ptr<const DerivationSettings>& derivation_settings() const {
    return derivation_;
  }

 private:
  // run is analyze_vector past its `enabled` check; its completion line reports the time elapsed
  // since `start`.
  std::vector<RelationshipCandidate> run(const Subject& vector, const DetectionRows& others,
                                         std::chrono::steady_clock::time_point start) const;

  std::shared_ptr<const AutoRelationshipConfig> config_;
  // The registered analyzers the configuration enables, in the registry's order.
  std::vector<const RelationshipAnalyzer*> enabled_;
  AnalyzerNeeds needs_;
  std::shared_ptr<const DerivationSettings> derivation_;
};

// dedupe_candidates keeps the first candidate of every ordered (source, target) pair, whatever the
// types, and keeps the survivors' order. (a, b) and (b, a) are different pairs.
std::vector<RelationshipCandidate> dedupe_candidates(std::vector<RelationshipCandidate> candidates);

}  // namespace quarndb
