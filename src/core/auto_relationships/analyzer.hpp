// The analyzer interface of detection and the prepared form of the vectors analyzers read.
//
//   SimilarityAnalyzer analyzer;
//   Result<std::vector<RelationshipCandidate>> found = analyzer.analyze(vector, others, config);
//
// Everything an analyzer derives from one vector alone (the norm of its embedding, its point in
// time, its category path, its tag sets) is computed once into a PreparedVector, so a batch run
// over n vectors derives it n times instead of n² times. The texts analyzers compare are numbered
// once per run, so comparing two of them never reads their characters again. A PreparedVector
// points into the QuarnVector it was made from: the vector (and the map holding it) must outlive
// it, unchanged.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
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

// Symbol numbers a text within one PreparedVectors: two texts (identifiers or metadata strings)
// have the same symbol exactly when they are equal byte for byte.
using Symbol = uint32_t;
// kNoText stands for a missing value; it equals no symbol of a text.
inline constexpr Symbol kNoText = std::numeric_limits<Symbol>::max();

// PreparedVector is one vector with the values derived from it alone under one configuration. Only
// the groups asked for by the AnalyzerNeeds its set was made with are filled. Its spans point into
// the PreparedVectors that made it, laid out in visiting order so that a run over the others reads
// memory front to back.
struct PreparedVector {
  const QuarnVector* vector = nullptr;
  Symbol key = kNoText;  // the identifier
  // Similarity: the embedding and its sum of squares with the square root, filled for the vectors
  // the similarity analyzer may read (see PreparedVectors).
  std::span<const float> embedding;
  float sum_of_squares = 0.0f;
  float norm = 0.0f;
  // Metadata: one entry per configured key, in the configuration's order. A category or parent
  // entry is the key's string value (kNoText when absent or not a string); a tag entry is the set
  // of distinct strings of the key's array, ascending (empty when there is no tag list).
  std::span<const Symbol> categories;
  std::span<const Symbol> parents;
  std::span<const std::span<const Symbol>> tags;
  // Temporal: extract_timestamp under the configuration's timestamp fields.
  Timestamp point_in_time{};
  // Hierarchical: hierarchy_path.
  std::span<const Symbol> path;

  const std::string& id() const { return vector->id; }
};

// PreparedVectors prepares the vectors of one run (or one batch) once, with one numbering of their
// texts. It points into the vectors it was made from, which must outlive it unchanged.
class PreparedVectors {
 public:
  // Every vector of a map, in the map's iteration order, each ready to be analysed against the
  // others (a batch).
  PreparedVectors(const VectorMap& vectors, const AutoRelationshipConfig& config,
                  AnalyzerNeeds needs);
  // The vectors of `others`, in the map's iteration order, then `vector`, the one to analyse.
  PreparedVectors(const QuarnVector& vector, const VectorMap& others,
                  const AutoRelationshipConfig& config, AnalyzerNeeds needs);

  PreparedVectors(const PreparedVectors&) = delete;
  PreparedVectors& operator=(const PreparedVectors&) = delete;

  size_t size() const { return entries_.size(); }
  const PreparedVector& operator[](size_t i) const { return entries_[i]; }
  std::span<const PreparedVector> entries() const { return entries_; }

 private:
  // prepare fills the entries; `analysed` is the index of the one vector to analyse, or every
  // index when it is size(). The similarity analyzer reads no other beyond the first
  // `max_analysis_candidates` + 1 entries (the + 1 for the entry a run leaves out), so only those
  // embeddings are copied next to each other.
  void prepare(const std::vector<const QuarnVector*>& vectors, const AutoRelationshipConfig& config,
               AnalyzerNeeds needs, size_t analysed);

  std::vector<PreparedVector> entries_;
  std::vector<float> embeddings_;
  std::vector<Symbol> symbols_;
  std::vector<std::span<const Symbol>> tag_sets_;
};

// OtherVectors is the map of others one analysis reads: a view of prepared vectors with at most one
// entry left out, so a batch run hands every vector the others without copying any of them.
class OtherVectors {
 public:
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
