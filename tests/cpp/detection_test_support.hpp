// Small helpers shared by the detection tests: building a test vector and a map of vectors,
// reading its visiting order, a vector's point in time and category path as detection reads them,
// a configuration with chosen analyzers, candidates written as "source>target", and the check of
// a detection that raced with writers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/auto_relationships/analyzer.hpp"
#include "core/auto_relationships/candidate.hpp"
#include "core/auto_relationships/config.hpp"
#include "core/errors.hpp"
#include "core/metadata_record.hpp"
#include "core/packed_metadata.hpp"
#include "core/result.hpp"

namespace quarndb::testing {

// kCreated is the creation time of every test vector that is not given one.
inline const Timestamp kCreated = Timestamp(std::chrono::seconds(1'600'000'000));

// vec builds a vector as the store would hold it, created and last updated at `created_at`.
inline QuarnVector vec(std::string id, std::vector<float> embedding = {1.0f},
                       JsonValue metadata = JsonValue::object(), Timestamp created_at = kCreated) {
  QuarnVector v;
  v.id = std::move(id);
  v.embedding = std::move(embedding);
  v.metadata = metadata.get<Metadata>();
  v.created_at = created_at;
  v.updated_at = created_at;
  return v;
}

// meta builds a vector for the analyzers that read only metadata.
inline QuarnVector meta(std::string id, JsonValue metadata) {
  return vec(std::move(id), {1.0f}, std::move(metadata));
}

inline VectorMap map_of(std::vector<QuarnVector> vectors) {
  VectorMap map;
  for (QuarnVector& v : vectors) {
    std::string id = v.id;
    map.emplace(std::move(id), std::move(v));
  }
  return map;
}

// iteration_order lists the identifiers of a map whose embeddings share one length in the order
// analyzers visit them.
inline std::vector<std::string> iteration_order(const VectorMap& map) {
  std::vector<std::string> ids;
  for (const auto& [id, v] : map) ids.push_back(id);
  return ids;
}

// time_of is the vector's point in time as the temporal analyzer reads it from the packed form
// the store keeps metadata in: the first of `fields` that reads as a time, else its creation time.
inline Timestamp time_of(const QuarnVector& v, const std::vector<std::string>& fields) {
  const auto record = MetadataRecord::make(pack_metadata(v.metadata));
  return metadata_point_in_time(metadata_view(record.get()), fields).value_or(v.created_at);
}

// path_of is the vector's category path as the hierarchical analyzer reads it.
inline std::vector<std::string> path_of(const QuarnVector& v) {
  const auto record = MetadataRecord::make(pack_metadata(v.metadata));
  std::vector<std::string> path;
  for (std::string_view piece : category_path_views(metadata_view(record.get()))) {
    path.emplace_back(piece);
  }
  return path;
}

// config_with is the default configuration, enabled, running exactly the given analyzers.
inline AutoRelationshipConfig config_with(std::vector<AlgorithmType> algorithms) {
  AutoRelationshipConfig config;
  config.enabled = true;
  config.algorithms = std::move(algorithms);
  return config;
}

inline std::vector<std::string> pairs(const std::vector<RelationshipCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.source_id + ">" + c.target_id);
  return out;
}

// succeeded_or_raced holds for a detection run while other threads change the database: it
// succeeded, or failed only because detection was off at that moment or the vector was not stored.
inline ::testing::AssertionResult succeeded_or_raced(
    const Result<std::vector<RelationshipCandidate>>& found) {
  if (found) return ::testing::AssertionSuccess();
  const CoreError::Kind kind = found.error().kind();
  if (kind == CoreError::Kind::InvalidOperation || kind == CoreError::Kind::VectorNotFound) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << found.error().message();
}

}  // namespace quarndb::testing
