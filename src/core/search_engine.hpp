// SearchEngine: cosine-similarity search over the vector store, widened along relationships.
//
//   SearchEngine engine(vectors, relationships);
//   Result<std::vector<RankedHit>> hits =
//       engine.search_ranked(query, SearchOptions::defaults(vectors->config()));
//
// A search ranks identifiers and scores only (RankedHit); `search` copies the records of the
// ranked hits afterwards for callers that want whole records.
//
// Thread safety: a search only reads. It takes the stores' read locks one at a time and never
// across phases, so a writer may act between the scan, the expansion and the copy of the records;
// a direct hit is as the scan read it, a vector reached by the expansion and removed meanwhile is
// skipped, and so is, in `search`, a hit whose vector is gone by the copy. The query is copied
// before anything reads it, so a caller whose query memory changes during the call still gets
// scores of one query.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/best_candidates.hpp"
#include "core/config.hpp"
#include "core/packed_metadata.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace quarndb {

class VectorStorage;
class RelationshipStorage;

// SearchOptions are the fully resolved parameters of one search.
struct SearchOptions {
  uint64_t top_k = 10;
  bool include_relationships = true;
  uint64_t max_hops = 2;
  float similarity_threshold = 0.0f;
  float relationship_weight = 0.3f;
  // Absent: walks follow every type; present: only the listed types (empty: none).
  std::optional<std::vector<RelationshipType>> relationship_types;
  std::optional<Metadata> metadata_filter;

  // defaults takes the threshold and weight from the configuration.
  static SearchOptions defaults(const DatabaseConfig& config) {
    SearchOptions options;
    options.similarity_threshold = config.similarity_threshold;
    options.relationship_weight = config.relationship_weight;
    return options;
  }
};

enum class HitSource : uint8_t { Direct, Relationship };

// to_string gives "direct" or "relationship".
std::string_view to_string(HitSource source);

// RankedHit is one ranked result as the ranking sees it: the vector's identifier and its scores.
struct RankedHit {
  std::string id;
  // Only for a relationship hit one hop away: the identifier of the direct hit whose relationship
  // reached it, and that relationship's strength.
  std::string via_source;
  std::optional<float> via_strength;
  uint64_t hop_count = 0;
  float similarity_score = 0.0f;
  float combined_score = 0.0f;
  HitSource source = HitSource::Direct;
};

// SearchHit is one ranked result with the vector's record.
struct SearchHit {
  QuarnVector vector;
  // Only for a relationship hit one hop away: the relationship that reached it.
  std::optional<QuarnRelationship> relationship;
  uint64_t hop_count = 0;
  float similarity_score = 0.0f;
  float combined_score = 0.0f;
  HitSource source = HitSource::Direct;
};

// cosine_similarity is 0 when the lengths differ or either squared norm is 0.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// matches_metadata_filter: no filter matches everything; otherwise every filter entry must be
// present in the packed metadata, read in place, with a strictly equal value: integers and floats
// never compare equal (1 != 1.0), non-negative and negative integers are told apart by sign.
bool matches_metadata_filter(PackedObject metadata, const std::optional<Metadata>& filter);
// The same for a vector's record: its metadata is packed, then filtered as above.
bool matches_metadata_filter(const QuarnVector& vector, const std::optional<Metadata>& filter);

class SearchEngine {
 public:
  SearchEngine(std::shared_ptr<const VectorStorage> vectors,
               std::shared_ptr<const RelationshipStorage> relationships);

  // search_ranked copies the query, then runs the checks, the scan (with the metadata filter), the
  // expansion, scoring, merge and ranking.
  Result<std::vector<RankedHit>> search_ranked(std::span<const float> query,
                                               const SearchOptions& options) const;
  // search is search_ranked with each hit's record (and, for a hit one hop away, the relationship
  // that reached it) copied; hits whose vector was removed meanwhile are left out.
  Result<std::vector<SearchHit>> search(std::span<const float> query,
                                        const SearchOptions& options) const;

  // expand_with_relationships follows relationships from the first min(top_k, 10) direct hits and
  // returns the vectors reached, in the order found.
  std::vector<SearchHit> expand_with_relationships(const std::vector<SearchHit>& direct_hits,
                                                   std::span<const float> query,
                                                   const SearchOptions& options) const;

  // ScaledQuery is the query's part of every cosine similarity: its values (divided by their
  // largest magnitude when its squared norm does not fit a float) and the square root of their
  // squared norm, zero when the query is of zeros.
  struct ScaledQuery {
    std::span<const float> values;
    float norm = 0.0f;
  };

 private:
  // The steps of search_ranked, in their order.

  // check_query rejects an empty or non-finite query, then a top_k of 0.
  static Status check_query(std::span<const float> query, const SearchOptions& options);
  // check_dimension rejects a query whose length is not the store's dimension (once one is set).
  Status check_dimension(uint64_t length) const;
  // scan scores every stored vector against the query, keeps the best 2 × top_k that reach the
  // threshold, best first (equal scores in the store's order), and of those the direct hits that
  // pass the metadata filter, read as the scan read them.
  std::vector<RankedHit> scan(const ScaledQuery& q, const SearchOptions& options) const;
  // expand appends to `hits` the vectors reached from the first min(top_k, 10) of its
  // `direct_count` direct hits, in the order found.
  void expand(std::vector<RankedHit>& hits, size_t direct_count, const ScaledQuery& q,
              const SearchOptions& options) const;
  // score_combined blends each hit's similarity with, for a relationship hit, the strength of the
  // relationship that reached it discounted by its hop count.
  static void score_combined(std::vector<RankedHit>& hits, const SearchOptions& options);
  // merge_by_id keeps one hit per vector: the first, unless a later one scores strictly higher.
  static std::vector<RankedHit> merge_by_id(std::vector<RankedHit> hits);
  // rank orders by combined score, highest first, NaN last, ties in merged order, and keeps the
  // first top_k.
  static void rank(std::vector<RankedHit>& results, uint64_t top_k);
  // with_record copies a ranked hit's record and relationship; nothing when the vector is gone.
  std::optional<SearchHit> with_record(RankedHit hit) const;

  std::shared_ptr<const VectorStorage> vector_storage_;
  std::shared_ptr<const RelationshipStorage> relationship_storage_;
};

}  // namespace quarndb
