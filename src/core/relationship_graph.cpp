#include "core/relationship_graph.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quarndb {

RelationshipGraph::RelationshipGraph(uint64_t capacity)
    : capacity_(capacity < kMaxCount ? capacity : kMaxCount) {}

Status RelationshipGraph::has_room(uint64_t new_nodes, uint64_t new_edges) const {
  // Compared as differences so that no sum can wrap around; freed node slots count as room.
  if (new_nodes > capacity_ - nodes_.size() + free_nodes_.size()) {
    return std::unexpected(CoreError::invalid_operation(
        "add_relationship",
        fmt::format("Relationship graph is full: it holds at most {} nodes", capacity_)));
  }
  if (new_edges > capacity_ - edges_.size() + free_edge_count_) {
    return std::unexpected(CoreError::invalid_operation(
        "add_relationship",
        fmt::format("Relationship graph is full: it holds at most {} edges", capacity_)));
  }
  return {};
}

namespace {
// grow_to makes room for `count` elements in `v`, doubling its capacity at least, as push_back
// would, so that reserving before every add costs a constant per add.
template <class Vector>
void grow_to(Vector& v, uint64_t count) {
  if (count > v.capacity()) v.reserve(std::max<uint64_t>(count, 2 * v.capacity()));
}
}  // namespace

void RelationshipGraph::reserve(uint64_t new_nodes, uint64_t new_edges) {
  const uint64_t node_total =
      nodes_.size() + (new_nodes > free_nodes_.size() ? new_nodes - free_nodes_.size() : 0);
  const uint64_t edge_total =
      edges_.size() + (new_edges > free_edge_count_ ? new_edges - free_edge_count_ : 0);
  grow_to(nodes_, node_total);
  grow_to(free_nodes_, node_total);
  grow_to(edges_, edge_total);
}

RelationshipGraph::Index RelationshipGraph::next_node_slot(
    uint64_t later) const {
  if (later < free_nodes_.size()) return free_nodes_[free_nodes_.size() - 1 - later];
  return static_cast<Index>(nodes_.size() + (later - free_nodes_.size()));
}

RelationshipGraph::Index RelationshipGraph::next_edge_slot()
    const {
  return free_edge_ != kEnd ? free_edge_ : static_cast<Index>(edges_.size());
}

Result<RelationshipGraph::Index> RelationshipGraph::add_node(
    std::string id) {
  QDB_TRY(has_room(1, 0));
  if (!free_nodes_.empty()) {
    const Index n = free_nodes_.back();
    free_nodes_.pop_back();
    nodes_[n] = Node{std::move(id), kEnd, kEnd};
    return n;
  }
  const auto n = static_cast<Index>(nodes_.size());
  // The free list keeps room for every slot, so that remove_node never allocates.
  grow_to(free_nodes_, nodes_.size() + 1);
  nodes_.push_back(Node{std::move(id), kEnd, kEnd});
  return n;
}

Status RelationshipGraph::remove_node(Index n) {
  if (n >= nodes_.size() || has_edges(n)) {
    return std::unexpected(CoreError::internal(
        fmt::format("node {} cannot be removed: out of range or still has edges", n)));
  }
  // Swapping with an empty string hands the id's heap buffer back now rather than when the slot
  // is used again.
  std::string().swap(nodes_[n].id);
  free_nodes_.push_back(n);
  return {};
}

Result<RelationshipGraph::Index> RelationshipGraph::add_edge(
    Index source, Index target, StoredRelationship relationship) {
  if (source >= nodes_.size() || target >= nodes_.size()) {
    return std::unexpected(CoreError::internal(fmt::format(
        "edge between unknown nodes {} -> {} (node count {})", source, target, nodes_.size())));
  }
  QDB_TRY(has_room(0, 1));
  const Index next_outgoing = nodes_[source].first_outgoing;
  const Index next_incoming = nodes_[target].first_incoming;
  Edge edge{.relationship = std::move(relationship),
            .next_outgoing = next_outgoing,
            .next_incoming = next_incoming,
            .source_node = source,
            .target_node = target,
            .prev_created = newest_edge_};
  Index e = free_edge_;
  if (e != kEnd) {
    free_edge_ = edges_[e].next_created;
    --free_edge_count_;
    edges_[e] = std::move(edge);
  } else {
    e = static_cast<Index>(edges_.size());
    edges_.push_back(std::move(edge));
  }
  // The new edge heads both lists, so listings run newest first, and ends the creation list.
  if (next_outgoing != kEnd) edges_[next_outgoing].prev_outgoing = e;
  if (next_incoming != kEnd) edges_[next_incoming].prev_incoming = e;
  nodes_[source].first_outgoing = e;
  nodes_[target].first_incoming = e;
  if (newest_edge_ != kEnd) {
    edges_[newest_edge_].next_created = e;
  } else {
    oldest_edge_ = e;
  }
  newest_edge_ = e;
  return e;
}

void RelationshipGraph::replace_in_list(Index e, Index by, ListLinks links, Index& head,
                                        Index* tail) {
  const Index prev = edges_[e].*links.prev;
  const Index next = edges_[e].*links.next;
  const Index forward = by == kEnd ? next : by;
  const Index back = by == kEnd ? prev : by;
  if (prev != kEnd) {
    edges_[prev].*links.next = forward;
  } else {
    head = forward;
  }
  if (next != kEnd) {
    edges_[next].*links.prev = back;
  } else if (tail != nullptr) {
    *tail = back;
  }
}

auto RelationshipGraph::remove_edge(Index e) -> std::optional<Removal> {
  if (e >= edges_.size() || edges_[e].source_node == kEnd) return std::nullopt;
  Edge& edge = edges_[e];
  const Index source = edge.source_node;
  const Index target = edge.target_node;
  replace_in_list(e, kEnd, kOutgoing, nodes_[source].first_outgoing, nullptr);
  replace_in_list(e, kEnd, kIncoming, nodes_[target].first_incoming, nullptr);
  replace_in_list(e, kEnd, kCreated, oldest_edge_, &newest_edge_);
  Removal removal{std::move(edge.relationship), source, target};
  // The slot stays where it is rather than being filled with the last edge: no other edge, and no
  // pair-index entry, has to change for a removal.
  edge = Edge{.relationship = {}, .next_created = free_edge_};
  free_edge_ = e;
  ++free_edge_count_;
  return removal;
}

auto RelationshipGraph::compact_edges() -> std::vector<Move> {
  const uint64_t live = edge_count();
  // Everything that may fail to allocate is allocated before the first change.
  std::vector<Move> moves;
  moves.reserve(live);
  // As many slots below `live` are free as edges in use lie at or above it: each of those fills
  // the lowest free slot left.
  uint64_t hole = 0;
  for (uint64_t from = edges_.size(); from-- > live;) {
    if (edges_[from].source_node == kEnd) continue;
    while (edges_[hole].source_node != kEnd) ++hole;
    const auto f = static_cast<Index>(from);
    const auto t = static_cast<Index>(hole);
    Edge& edge = edges_[from];
    replace_in_list(f, t, kOutgoing, nodes_[edge.source_node].first_outgoing, nullptr);
    replace_in_list(f, t, kIncoming, nodes_[edge.target_node].first_incoming, nullptr);
    replace_in_list(f, t, kCreated, oldest_edge_, &newest_edge_);
    edges_[hole] = std::move(edge);
    moves.emplace_back(f, t);
    ++hole;
  }
  edges_.resize(live);
  edges_.shrink_to_fit();
  free_edge_ = kEnd;
  free_edge_count_ = 0;
  return moves;
}

auto RelationshipGraph::compact_nodes() -> std::vector<Move> {
  const uint64_t live = node_count();
  // Everything that may fail to allocate is allocated before the first change, the emptied free
  // list's room for every slot left included.
  std::vector<Move> moves;
  moves.reserve(live);
  Array<Index> no_free_nodes;
  no_free_nodes.reserve(live);
  std::vector<bool> free(nodes_.size(), false);
  for (Index n : free_nodes_) free[n] = true;
  uint64_t hole = 0;
  for (uint64_t from = nodes_.size(); from-- > live;) {
    if (free[from]) continue;
    while (!free[hole]) ++hole;
    const auto f = static_cast<Index>(from);
    const auto t = static_cast<Index>(hole);
    for (Index e = nodes_[f].first_outgoing; e != kEnd; e = edges_[e].next_outgoing) {
      edges_[e].source_node = t;
    }
    for (Index e = nodes_[f].first_incoming; e != kEnd; e = edges_[e].next_incoming) {
      edges_[e].target_node = t;
    }
    nodes_[hole] = std::move(nodes_[from]);
    moves.emplace_back(f, t);
    ++hole;
  }
  nodes_.resize(live);
  nodes_.shrink_to_fit();
  free_nodes_.swap(no_free_nodes);
  return moves;
}

template <class Visit>
std::optional<std::string> RelationshipGraph::check_list(const std::string& what,
                                                                      Index head, ListLinks links,
                                                                      Visit&& visit) const {
  uint64_t steps = 0;
  Index before = kEnd;
  for (Index e = head; e != kEnd; before = e, e = edges_[e].*links.next) {
    if (e >= edges_.size()) return fmt::format("{} names edge {}", what, e);
    if (edges_[e].*links.prev != before) {
      return fmt::format("{}: edge {} links back to {}, not {}", what, e, edges_[e].*links.prev,
                         before);
    }
    if (++steps > edges_.size()) return fmt::format("{} loops", what);
    if (auto broken = visit(e)) return broken;
  }
  return std::nullopt;
}

std::optional<std::string> RelationshipGraph::check_invariants() const {
  const uint64_t node_total = nodes_.size();
  const uint64_t edge_total = edges_.size();
  if (node_total > capacity_ || edge_total > capacity_) {
    return fmt::format("{} node slots and {} edge slots exceed the capacity {}", node_total,
                       edge_total, capacity_);
  }

  std::vector<uint8_t> free_node(node_total, 0);
  for (Index n : free_nodes_) {
    if (n >= node_total) return fmt::format("free list names node {} out of range", n);
    if (free_node[n]++ != 0) return fmt::format("node {} is on the free list twice", n);
    if (!nodes_[n].id.empty() || has_edges(n)) {
      return fmt::format("removed node {} keeps an id or edges", n);
    }
  }
  std::vector<uint8_t> free_edge(edge_total, 0);
  uint64_t free_edges = 0;
  for (Index e = free_edge_; e != kEnd; e = edges_[e].next_created) {
    if (e >= edge_total) return fmt::format("free list names edge {} out of range", e);
    if (free_edge[e]++ != 0) return fmt::format("edge {} is on the free list twice", e);
    if (edges_[e].source_node != kEnd) return fmt::format("free edge slot {} holds an edge", e);
    ++free_edges;
  }
  if (free_edges != free_edge_count_) {
    return fmt::format("{} free edge slots listed, {} counted", free_edges, free_edge_count_);
  }
  for (uint64_t e = 0; e < edge_total; ++e) {
    if (free_edge[e] != 0) continue;
    const Edge& edge = edges_[e];
    if (edge.source_node >= node_total || edge.target_node >= node_total) {
      return fmt::format("edge {} names a node out of range", e);
    }
    if (free_node[edge.source_node] != 0 || free_node[edge.target_node] != 0) {
      return fmt::format("edge {} names a removed node", e);
    }
  }

  // The creation list holds every edge in use once, and its ends are the recorded oldest and
  // newest.
  std::vector<uint64_t> age(edge_total, 0);  // place in the creation list, plus one
  uint64_t aged = 0;
  Index last_created = kEnd;
  auto broken = check_list("creation list", oldest_edge_, kCreated,
                           [&](Index e) -> std::optional<std::string> {
                             if (free_edge[e] != 0) return fmt::format("free edge {} is listed", e);
                             if (age[e] != 0) return fmt::format("edge {} is created twice", e);
                             age[e] = ++aged;
                             last_created = e;
                             return std::nullopt;
                           });
  if (broken) return broken;
  if (aged != edge_count()) {
    return fmt::format("creation list holds {} of {} edges", aged, edge_count());
  }
  if (last_created != newest_edge_) {
    return fmt::format("creation list ends at {}, not at the newest edge {}", last_created,
                       newest_edge_);
  }

  // Every edge turns up in exactly one outgoing and one incoming list, those of its own nodes, and
  // every list runs from newer to older edges.
  std::vector<uint8_t> seen_out(edge_total, 0);
  std::vector<uint8_t> seen_in(edge_total, 0);
  for (uint64_t n = 0; n < node_total; ++n) {
    for (const bool outgoing : {true, false}) {
      const std::string what =
          fmt::format("{} list of node {}", outgoing ? "outgoing" : "incoming", n);
      std::vector<uint8_t>& seen = outgoing ? seen_out : seen_in;
      uint64_t newer = aged + 1;
      broken =
          check_list(what, outgoing ? nodes_[n].first_outgoing : nodes_[n].first_incoming,
                     outgoing ? kOutgoing : kIncoming, [&](Index e) -> std::optional<std::string> {
                       if ((outgoing ? edges_[e].source_node : edges_[e].target_node) != n) {
                         return fmt::format("edge {} is in the {}, not its own", e, what);
                       }
                       if (seen[e]++ != 0) return fmt::format("edge {} is in two such lists", e);
                       if (age[e] >= newer)
                         return fmt::format("{} is not newest first at edge {}", what, e);
                       newer = age[e];
                       return std::nullopt;
                     });
      if (broken) return broken;
    }
  }
  for (uint64_t e = 0; e < edge_total; ++e) {
    if (free_edge[e] != 0) continue;
    if (seen_out[e] == 0) return fmt::format("edge {} is in no outgoing list", e);
    if (seen_in[e] == 0) return fmt::format("edge {} is in no incoming list", e);
  }
  return std::nullopt;
}


}  // namespace quarndb
