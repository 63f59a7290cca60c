// Small helpers shared by the detection tests: building a test vector and a map of vectors,
// reading its visiting order, a configuration with chosen analyzers, candidates written as
// "source>target", and the check of a detection that raced with writers.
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

// iteration_order lists the map's identifiers in the order analyzers visit them.
inline std::vector<std::string> iteration_order(const VectorMap& map) {
  std::vector<std::string> ids;
  for (const auto& [id, v] : map) ids.push_back(id);
  return ids;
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
