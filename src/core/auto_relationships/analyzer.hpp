// The analyzer interface of detection and the prepared form of the vectors analyzers read.
//
//   SimilarityAnalyzer analyzer;
//   Result<std::vector<RelationshipCandidate>> found = analyzer.analyze(vector, others, config);
//
// Everything an analyzer derives from one vector alone (the norm of its embedding, its point in
// time, its category path, its tag sets) is computed once into a PreparedVector, so a batch run
// over n vectors derives it n times instead of n² times. A PreparedVector points into the
// QuarnVector it was made from: the vector (and the map holding it) must outlive it, unchanged.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/auto_relationships/candidate.hpp"
#include "core/auto_relationships/config.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace quarndb {

// VectorMap holds vectors keyed by their identifier; every key equals its vector's `id`. Its
// iteration order carries no meaning.
using VectorMap = absl::flat_hash_map<std::string, QuarnVector>;

// AnalyzerNeeds says which analyzers' derived values a PreparedVector carries.
struct AnalyzerNeeds {
  bool similarity = false;
  bool metadata = false;
  bool temporal = false;
  bool hierarchical = false;

  // of(kind) asks for the values of one kind's analyzer.
  static AnalyzerNeeds of(AlgorithmType kind);
};

// PreparedVector is one vector with the values derived from it alone under one configuration.
// Only the groups asked for by the AnalyzerNeeds it was made with are filled.
struct PreparedVector {
  const QuarnVector* vector = nullptr;
  // Similarity: the embedding's sum of squares and its square root.
  float sum_of_squares = 0.0f;
  float norm = 0.0f;
  // Metadata: one entry per configured key, in the configuration's order. A category or parent
  // entry points to the key's string value (nullptr when absent or not a string); a tag entry is
  // the sorted set of distinct strings of the key's array (empty when there is no tag list).
  std::vector<const std::string*> categories;
  std::vector<const std::string*> parents;
  std::vector<std::vector<std::string_view>> tags;
  // Temporal: extract_timestamp under the configuration's timestamp fields.
  Timestamp point_in_time{};
  // Hierarchical: hierarchy_path, as views into the metadata's strings.
  std::vector<std::string_view> path;

  const std::string& id() const { return vector->id; }
};

// prepare_vector derives the values `needs` asks for from one vector.
PreparedVector prepare_vector(const QuarnVector& vector, const AutoRelationshipConfig& config,
                              AnalyzerNeeds needs);

// PreparedVectors is every vector of a map, prepared once, in the map's iteration order.
class PreparedVectors {
 public:
  PreparedVectors(const VectorMap& vectors, const AutoRelationshipConfig& config,
                  AnalyzerNeeds needs);

  size_t size() const { return entries_.size(); }
  const PreparedVector& operator[](size_t i) const { return entries_[i]; }
  std::span<const PreparedVector> entries() const { return entries_; }

 private:
  std::vector<PreparedVector> entries_;
};

// OtherVectors is the map of others one analysis reads: a view of prepared vectors with at most one
// entry left out, so a batch run hands every vector the others without copying any of them.
class OtherVectors {
 public:
  // Every entry of `all`.
  explicit OtherVectors(const PreparedVectors& all);
  // Every entry of `all` but the one at `excluded`, which must be an index of `all`.
  OtherVectors(const PreparedVectors& all, size_t excluded);

  size_t size() const { return before_.size() + after_.size(); }

  // visit calls fn(const PreparedVector&) for every entry in order while fn returns true.
  template <class Fn>
  void visit(Fn&& fn) const {
    for (const PreparedVector& v : before_) {
      if (!fn(v)) return;
    }
    for (const PreparedVector& v : after_) {
      if (!fn(v)) return;
    }
  }

 private:
  std::span<const PreparedVector> before_;
  std::span<const PreparedVector> after_;
};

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
  // analyze over prepared vectors: `vector` and `others` must have been prepared with `config`
  // and with at least this analyzer's needs.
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
