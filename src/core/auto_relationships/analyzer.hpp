// The analyzer interface of detection.
//
//   SimilarityAnalyzer analyzer;
//   Result<std::vector<RelationshipCandidate>> found = analyzer.analyze(vector, others, config);
//
// Adding an analyzer:
//   1. Give its kind a value in AlgorithmType and a row in the names table (config.{hpp,cpp}).
//   2. If it reads values derived from metadata, add a flag to AnalyzerNeeds, derive them in
//      derive_detection_values and keep them in DetectionValues (prepared_vectors.{hpp,cpp}); if
//      it relates vectors through shared keys, index those keys in MatchIndex (match_index.*)
//      and keep them for the stored rows in StoredKeys, where StoredMatchLookup finds the rows
//      that share one (stored_keys.*), so detection for one stored vector prepares them.
//   3. Write the class beside the others (analyzers.{hpp,cpp}): algorithm_type, needs,
//      analyze_prepared (looking matches up in OtherVectors::index(), visited in position order),
//      and reads_first if it reads some others whatever their values.
//   4. List it in registered_analyzers() (analyzers.cpp): the list's order is the order the
//      engine runs analyzers in, which decides which candidate of a repeated pair survives.
// Nothing else lists analyzers: the engine, the needs of a configuration and the runs over the
// store all read the registry.
#pragma once

#include <vector>

#include "core/auto_relationships/candidate.hpp"
#include "core/auto_relationships/config.hpp"
#include "core/auto_relationships/prepared_vectors.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace quarndb {

// RelationshipAnalyzer proposes relationships of one kind for a vector against other vectors.
// Analyzers hold no state: any number of calls may run at once.
class RelationshipAnalyzer {
 public:
  using Candidates = std::vector<RelationshipCandidate>;

  virtual ~RelationshipAnalyzer() = default;

  // analyze returns the candidates of `vector` against `others`, already ranked and cut by the
  // analyzer's own rules. An entry of `others` with the vector's own identifier is skipped, so no
  // candidate links a vector to itself.
  Result<Candidates> analyze(const QuarnVector& vector, const VectorMap& others,
                             const AutoRelationshipConfig& config) const;
  // analyze over prepared vectors: `vector` and `others` must come from one PreparedVectors made
  // with `config` and at least this analyzer's needs.
  Result<Candidates> analyze(const PreparedVector& vector, const OtherVectors& others,
                             const AutoRelationshipConfig& config) const {
    return analyze_prepared(vector, others, config);
  }

  // algorithm_type is the kind the analyzer proposes for and is registered under.
  virtual AlgorithmType algorithm_type() const = 0;

  // needs says which derived values of the prepared vectors the analyzer reads.
  virtual AnalyzerNeeds needs() const = 0;

  // is_enabled holds when detection is on in `config` and `config.algorithms` lists this kind.
  virtual bool is_enabled(const AutoRelationshipConfig& config) const {
    return config.enabled && config.lists(algorithm_type());
  }

  // reads_first is how many others, in the store's order, the analyzer reads whatever their
  // values; reads_only_first holds when it reads no others beyond those, so a run of such
  // analyzers alone stops visiting the store after them.
  virtual uint64_t reads_first(const AutoRelationshipConfig&) const { return 0; }
  virtual bool reads_only_first() const { return false; }

 private:
  virtual Result<Candidates> analyze_prepared(const PreparedVector& vector,
                                              const OtherVectors& others,
                                              const AutoRelationshipConfig& config) const = 0;
};

}  // namespace quarndb
