#include "core/relationship_storage.hpp"

namespace quarndb {

RelationshipStorage::RelationshipStorage(std::shared_ptr<const DatabaseConfig> config,
                                         uint64_t graph_capacity)
    : graph_(graph_capacity), config_(std::move(config)) {}

Status RelationshipStorage::add_relationship(std::string, std::string, RelationshipType, float,
                                             std::optional<Metadata>) {
  return std::unexpected(CoreError::internal("not implemented"));
}

bool RelationshipStorage::has_relationship(std::string_view, std::string_view) const {
  return false;
}

std::vector<QuarnRelationship> RelationshipStorage::get_relationships(
    std::string_view, std::optional<RelationshipType>) const {
  return {};
}

std::vector<ConnectedVector> RelationshipStorage::get_connected_vectors(
    std::string_view, uint64_t, std::optional<std::vector<RelationshipType>>) const {
  return {};
}

bool RelationshipStorage::remove_relationship(std::string_view, std::string_view) { return false; }

uint64_t RelationshipStorage::relationship_count() const { return 0; }

std::vector<QuarnRelationship> RelationshipStorage::all_relationships() const { return {}; }

std::optional<std::string> RelationshipStorage::check_invariants() const { return std::nullopt; }

RelationshipGraph::Index RelationshipStorage::node_for(const std::string&) {
  return RelationshipGraph::kEnd;
}

}  // namespace quarndb
