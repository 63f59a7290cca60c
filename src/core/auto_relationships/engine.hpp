// AutoRelationshipEngine: runs the analyzers of detection for one vector or for every vector of a
// set and turns their proposals into one ranked list of candidates. It proposes only; the database
// reads the vectors it is given and stores what it proposes.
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

  // analyze_vector and analyze_batch over vectors already prepared under this engine's
  // derivation_settings(). analyze_vector analyses the last entry against the others.
  std::vector<RelationshipCandidate> analyze_vector(const PreparedVectors& prepared,
                                                    const AutoRelationshipConfig& config) const;
  std::vector<RelationshipCandidate> analyze_batch(const PreparedVectors& prepared,
                                                   const AutoRelationshipConfig& config) const;

  // config is the engine's own configuration.
  const AutoRelationshipConfig& config() const { return *config_; }
  // needs asks for the derived values of every analyzer the configuration enables.
  AnalyzerNeeds needs() const { return needs_; }
  // For a run over one stored vector: how many others in the store's order some enabled
  // analyzer reads whatever their values, and whether any enabled analyzer reads the others'
  // values at all (when none does, the run reads no more than those first others).
  uint64_t reads_first() const { return reads_first_; }
  bool relates_by_values() const { return relates_by_values_; }
  // derivation_settings are the interned settings of needs() and the configuration's keys, under
  // which PreparedVectors for this engine are made.
  const std::shared_ptr<const DerivationSettings>& derivation_settings() const {
    return derivation_;
  }

 private:
  // run is analyze_vector past its `enabled` check, over prepared vectors; its completion line
  // reports the time elapsed since `start`.
  std::vector<RelationshipCandidate> run(const PreparedVector& vector, const OtherVectors& others,
                                         std::chrono::steady_clock::time_point start) const;

  std::shared_ptr<const AutoRelationshipConfig> config_;
  // The registered analyzers the configuration enables, in the registry's order.
  std::vector<const RelationshipAnalyzer*> enabled_;
  AnalyzerNeeds needs_;
  uint64_t reads_first_ = 0;
  bool relates_by_values_ = false;
  std::shared_ptr<const DerivationSettings> derivation_;
};

// dedupe_candidates keeps the first candidate of every ordered (source, target) pair, whatever the
// types, and keeps the survivors' order. (a, b) and (b, a) are different pairs.
std::vector<RelationshipCandidate> dedupe_candidates(std::vector<RelationshipCandidate> candidates);

}  // namespace quarndb
