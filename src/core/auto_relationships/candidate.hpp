// RelationshipCandidate: one relationship proposed by detection, before it is stored.
//
//   RelationshipCandidate c{.source_id = "a", .target_id = "b", .strength = 0.8f};
//   store.add_relationship(c.source_id, c.target_id, c.relationship_type, c.strength, c.metadata);
#pragma once

#include <string>

#include "core/auto_relationships/config.hpp"
#include "core/records.hpp"

namespace quarndb {

// RelationshipCandidate is a plain value holding copies of both identifiers. The type, strength
// and metadata become the stored relationship's values; confidence decides whether the candidate
// survives the engine's filter and score only ranks it.
struct RelationshipCandidate {
  std::string source_id;
  std::string target_id;
  RelationshipType relationship_type = RelationshipType::Semantic;
  float strength = 0.0f;
  float confidence = 0.0f;
  AlgorithmType algorithm = AlgorithmType::Similarity;
  float score = 0.0f;
  Metadata metadata;

  bool operator==(const RelationshipCandidate&) const = default;
};

}  // namespace quarndb
