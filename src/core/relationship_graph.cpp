#include "core/relationship_graph.hpp"

namespace quarndb {

RelationshipGraph::RelationshipGraph(uint64_t capacity)
    : capacity_(capacity < kMaxCount ? capacity : kMaxCount) {}

Status RelationshipGraph::has_room(uint64_t, uint64_t) const { return {}; }

Result<RelationshipGraph::Index> RelationshipGraph::add_node(std::string) {
  return std::unexpected(CoreError::internal("not implemented"));
}

Result<RelationshipGraph::Index> RelationshipGraph::add_edge(Index, Index, QuarnRelationship) {
  return std::unexpected(CoreError::internal("not implemented"));
}

std::optional<RelationshipGraph::Removal> RelationshipGraph::remove_edge(Index) {
  return std::nullopt;
}

std::optional<std::string> RelationshipGraph::check_invariants() const { return std::nullopt; }

void RelationshipGraph::unlink(Index) {}
void RelationshipGraph::repoint(Index, Index) {}

}  // namespace quarndb
