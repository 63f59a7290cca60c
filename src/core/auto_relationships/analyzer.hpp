// The analyzer interface of detection.
//
//   SimilarityAnalyzer analyzer;
//   Result<std::vector<RelationshipCandidate>> found = analyzer.analyze(vector, others, config);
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

  // is_enabled holds when detection is on in `config` and `config.algorithms` lists this kind.
  virtual bool is_enabled(const AutoRelationshipConfig& config) const {
    return config.enabled && config.lists(algorithm_type());
  }

 private:
  virtual Result<Candidates> analyze_prepared(const PreparedVector& vector,
                                              const OtherVectors& others,
                                              const AutoRelationshipConfig& config) const = 0;
};

}  // namespace quarndb
