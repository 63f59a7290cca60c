#include "core/relationship_graph.hpp"

#include <fmt/format.h>

namespace quarndb {

RelationshipGraph::RelationshipGraph(uint64_t capacity)
    : capacity_(capacity < kMaxCount ? capacity : kMaxCount) {}

Status RelationshipGraph::has_room(uint64_t new_nodes, uint64_t new_edges) const {
  // Compared as differences so that no sum can wrap around.
  if (new_nodes > capacity_ - nodes_.size()) {
    return std::unexpected(CoreError::invalid_operation(
        "add_relationship",
        fmt::format("Relationship graph is full: it holds at most {} nodes", capacity_)));
  }
  if (new_edges > capacity_ - edges_.size()) {
    return std::unexpected(CoreError::invalid_operation(
        "add_relationship",
        fmt::format("Relationship graph is full: it holds at most {} edges", capacity_)));
  }
  return {};
}

Result<RelationshipGraph::Index> RelationshipGraph::add_node(std::string id) {
  QDB_TRY(has_room(1, 0));
  const auto n = static_cast<Index>(nodes_.size());
  nodes_.push_back(Node{std::move(id), kEnd, kEnd});
  return n;
}

Result<RelationshipGraph::Index> RelationshipGraph::add_edge(Index source, Index target,
                                                             QuarnRelationship relationship) {
  if (source >= nodes_.size() || target >= nodes_.size()) {
    return std::unexpected(CoreError::internal(fmt::format(
        "edge between unknown nodes {} -> {} (node count {})", source, target, nodes_.size())));
  }
  QDB_TRY(has_room(0, 1));
  const auto e = static_cast<Index>(edges_.size());
  edges_.push_back(Edge{std::move(relationship), nodes_[source].first_outgoing,
                        nodes_[target].first_incoming, source, target});
  // The new edge heads both lists: listings run newest first.
  nodes_[source].first_outgoing = e;
  nodes_[target].first_incoming = e;
  return e;
}

void RelationshipGraph::replace_link(Index& head, Index Edge::*next, Index old, Index replacement) {
  if (head == old) {
    head = replacement;
    return;
  }
  Index prev = head;
  while (prev != kEnd && edges_[prev].*next != old) prev = edges_[prev].*next;
  if (prev != kEnd) edges_[prev].*next = replacement;
}

std::optional<RelationshipGraph::Removal> RelationshipGraph::remove_edge(Index e) {
  if (e >= edges_.size()) return std::nullopt;
  {
    const Edge& edge = edges_[e];
    replace_link(nodes_[edge.source_node].first_outgoing, &Edge::next_outgoing, e,
                 edge.next_outgoing);
    replace_link(nodes_[edge.target_node].first_incoming, &Edge::next_incoming, e,
                 edge.next_incoming);
  }
  Removal removal{std::move(edges_[e].relationship), std::nullopt};
  const auto last = static_cast<Index>(edges_.size() - 1);
  if (e != last) {
    // Filling the hole with the last edge keeps positions dense at the cost of the lists of one
    // more edge, instead of shifting every later edge and every link that names it.
    // Only the one link naming `last` in each list changes, so the moved edge keeps its place.
    const Edge& moved = edges_[last];
    replace_link(nodes_[moved.source_node].first_outgoing, &Edge::next_outgoing, last, e);
    replace_link(nodes_[moved.target_node].first_incoming, &Edge::next_incoming, last, e);
    edges_[e] = std::move(edges_[last]);
    removal.moved_from = last;
  }
  edges_.pop_back();
  return removal;
}

std::optional<std::string> RelationshipGraph::check_invariants() const {
  const uint64_t node_total = nodes_.size();
  const uint64_t edge_total = edges_.size();
  if (node_total > capacity_ || edge_total > capacity_) {
    return fmt::format("{} nodes and {} edges exceed the capacity {}", node_total, edge_total,
                       capacity_);
  }
  for (uint64_t e = 0; e < edge_total; ++e) {
    if (edges_[e].source_node >= node_total || edges_[e].target_node >= node_total) {
      return fmt::format("edge {} names a node out of range", e);
    }
  }

  // Walk every list once, counting steps so that a cycle cannot loop forever, and check that each
  // edge turns up in exactly one outgoing and one incoming list: those of its own nodes.
  std::vector<uint8_t> seen_out(edge_total, 0);
  std::vector<uint8_t> seen_in(edge_total, 0);
  for (uint64_t n = 0; n < node_total; ++n) {
    uint64_t steps = 0;
    for (Index e = nodes_[n].first_outgoing; e != kEnd; e = edges_[e].next_outgoing) {
      if (e >= edge_total) return fmt::format("outgoing list of node {} names edge {}", n, e);
      if (edges_[e].source_node != n) {
        return fmt::format("edge {} is in the outgoing list of node {}, not its source", e, n);
      }
      if (seen_out[e]++ != 0) return fmt::format("edge {} is in outgoing lists twice", e);
      if (++steps > edge_total) return fmt::format("outgoing list of node {} loops", n);
    }
    steps = 0;
    for (Index e = nodes_[n].first_incoming; e != kEnd; e = edges_[e].next_incoming) {
      if (e >= edge_total) return fmt::format("incoming list of node {} names edge {}", n, e);
      if (edges_[e].target_node != n) {
        return fmt::format("edge {} is in the incoming list of node {}, not its target", e, n);
      }
      if (seen_in[e]++ != 0) return fmt::format("edge {} is in incoming lists twice", e);
      if (++steps > edge_total) return fmt::format("incoming list of node {} loops", n);
    }
  }
  for (uint64_t e = 0; e < edge_total; ++e) {
    if (seen_out[e] == 0) return fmt::format("edge {} is in no outgoing list", e);
    if (seen_in[e] == 0) return fmt::format("edge {} is in no incoming list", e);
  }
  return std::nullopt;
}

}  // namespace quarndb
