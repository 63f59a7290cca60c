// The analyzer interface of detection.
//
//   SimilarityAnalyzer analyzer;
//   Result<std::vector<RelationshipCandidate>> found = analyzer.analyze(vector, others, config);
//
// Adding an analyzer:
//   1. Give its kind a value in AlgorithmType and a row in the names table (config.{hpp,cpp}).
//   2. If it reads values derived from metadata, add a flag to AnalyzerNeeds, derive them in
//      derive_detection_values (detection_values.{hpp,cpp}); if it relates vectors through shared
//      keys, file those keys in ShardKeys (shard_keys.{hpp,cpp}).
//   3. Declare the class beside the others (analyzers.hpp), naming its kind, its needs and its
//      rule, and write the rule, analyze_rows, in a file of its own: it looks its matches up in
//      each shard's keys, visiting them in position order, and ranks them with BestProposals
//      (proposal.hpp).
//   4. List it in registered_analyzers() (analyzers.cpp): the list's order is the order the
//      engine runs analyzers in, which decides which candidate of a repeated pair survives.
// The engine reads the registry; the configuration's names (step 1) are listed apart.
#pragma once

#include <vector>

#include "core/auto_relationships/candidate.hpp"
#include "core/auto_relationships/config.hpp"
#include "core/auto_relationships/detection_rows.hpp"
#include "core/auto_relationships/detection_values.hpp"
#include "core/auto_relationships/map_rows.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace quarndb {

// RelationshipAnalyzer proposes relationships of one kind for a vector against other vectors, by
// the rule of its kind. An analyzer never changes: any number of calls may run at once.
class RelationshipAnalyzer {
 public:
  using Candidates = std::vector<RelationshipCandidate>;
  // Rule is an analyzer's rule over rows: `vector`'s values and the rows' keys derived under at
  // least the analyzer's needs and `config`'s keys.
  using Rule = Result<Candidates> (*)(const Subject& vector, const DetectionRows& others,
                                      const AutoRelationshipConfig& config);

  // analyze returns the candidates of `vector` against `others`, already ranked and cut by the
  // analyzer's own rules. An entry of `others` with the vector's own identifier is skipped, so no
  // candidate links a vector to itself. The map is laid out as the store's rows (MapRows) and
  // analysed as they are.
  Result<Candidates> analyze(const QuarnVector& vector, const VectorMap& others,
                             const AutoRelationshipConfig& config) const;
  // analyze over rows runs the rule.
  Result<Candidates> analyze(const Subject& vector, const DetectionRows& others,
                             const AutoRelationshipConfig& config) const {
    return rule_(vector, others, config);
  }

  // algorithm_type is the kind the analyzer proposes for and is registered under.
  AlgorithmType algorithm_type() const { return kind_; }
  // needs says which derived values the analyzer reads.
  AnalyzerNeeds needs() const { return needs_; }
  // filters_by_confidence holds for an analyzer that keeps only candidates whose confidence
  // reaches `min_confidence` itself, so that the engine need not filter its list again.
  bool filters_by_confidence() const { return filters_by_confidence_; }
  // is_enabled holds when detection is on in `config` and `config.algorithms` lists this kind.
  bool is_enabled(const AutoRelationshipConfig& config) const {
    return config.enabled && config.lists(kind_);
  }

 protected:
  RelationshipAnalyzer(AlgorithmType kind, AnalyzerNeeds needs, bool filters_by_confidence,
                       Rule rule)
      : kind_(kind), needs_(needs), filters_by_confidence_(filters_by_confidence), rule_(rule) {}

 private:
  AlgorithmType kind_;
  AnalyzerNeeds needs_;
  bool filters_by_confidence_;
  Rule rule_;
};

}  // namespace quarndb
