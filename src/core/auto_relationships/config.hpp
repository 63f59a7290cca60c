// The settings of automatic relationship detection and the kinds of detection algorithm.
//
//   AutoRelationshipConfig config;  // the defaults: nothing is proposed until `enabled` is set
//   config.enabled = true;  config.algorithms.push_back(*algorithm_type_from_name("hierarchical"));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarndb {

// AlgorithmType is one kind of detection algorithm, stored in one byte. Every kind but Semantic has
// an analyzer; Semantic may be listed in a configuration and then simply makes nothing run.
enum class AlgorithmType : uint8_t {
  Similarity = 0,
  Metadata = 1,
  Temporal = 2,
  Hierarchical = 3,
  Semantic = 4,
};

inline constexpr AlgorithmType kAllAlgorithmTypes[] = {
    AlgorithmType::Similarity, AlgorithmType::Metadata, AlgorithmType::Temporal,
    AlgorithmType::Hierarchical, AlgorithmType::Semantic};

// to_string gives the lower-case name ("similarity") used at the Python boundary.
std::string_view to_string(AlgorithmType kind);
// variant_name gives the capitalised name ("Similarity") that log lines show.
std::string_view variant_name(AlgorithmType kind);
// algorithm_type_from_name reads a kind from its name after lower-casing it; nothing is trimmed and
// only whole names match. A name that gives no kind is an ordinary answer, not an error.
std::optional<AlgorithmType> algorithm_type_from_name(std::string_view name);

// MetadataAnalyzerConfig holds the metadata keys and weights of the metadata analyzer.
struct MetadataAnalyzerConfig {
  // Keys whose string values are compared between two vectors.
  std::vector<std::string> category_fields{"category", "type", "class"};
  // Keys holding arrays of tag strings.
  std::vector<std::string> tag_fields{"tags", "keywords", "labels"};
  // Keys whose string value names a parent vector. "category" is both a category field and a
  // parent field on purpose: a category may name another vector.
  std::vector<std::string> parent_fields{"parent", "parent_id", "category"};
  uint64_t min_shared_tags = 1;
  float category_match_strength = 0.8f;
  float tag_weight = 0.6f;
};

// TemporalAnalyzerConfig holds the timestamp keys and the window of the temporal analyzer.
struct TemporalAnalyzerConfig {
  // Keys tried in order for a vector's point in time.
  std::vector<std::string> timestamp_fields{"timestamp", "created_at", "date", "time"};
  // Largest time difference in seconds, inclusive, that relates two vectors.
  int64_t window_secs = 86400;
  float strength_factor = 0.7f;
};

// AutoRelationshipConfig is the whole detection configuration. It is a plain value: copies share
// nothing, and no value is rejected (settings that make detection find nothing are allowed).
struct AutoRelationshipConfig {
  bool enabled = false;
  float similarity_threshold = 0.7f;
  uint64_t max_relationships_per_vector = 10;
  // How many other vectors the similarity analyzer examines for one vector.
  uint64_t max_analysis_candidates = 1000;
  float min_confidence = 0.5f;
  // Stored and reported back only; detection always runs in the calling thread.
  bool background_processing = false;
  // Which analyzers run; order and repetition carry no meaning.
  std::vector<AlgorithmType> algorithms{AlgorithmType::Similarity, AlgorithmType::Metadata,
                                        AlgorithmType::Temporal};
  MetadataAnalyzerConfig metadata_config;
  TemporalAnalyzerConfig temporal_config;

  // lists reports whether `kind` occurs in `algorithms`.
  bool lists(AlgorithmType kind) const;
};

}  // namespace quarndb
