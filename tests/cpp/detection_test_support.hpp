// Small helpers shared by the detection tests: building a map of vectors, reading its visiting
// order, a configuration with chosen analyzers, and candidates written as "source>target".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/auto_relationships/analyzer.hpp"
#include "core/auto_relationships/candidate.hpp"
#include "core/auto_relationships/config.hpp"

namespace quarndb::testing {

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

}  // namespace quarndb::testing
