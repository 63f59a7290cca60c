// RelationshipGraph: the directed graph under the relationship store. Nodes are vector identifiers,
// edges carry one QuarnRelationship each; both live in dense arrays addressed by 32-bit indices.
//
//   RelationshipGraph graph;
//   uint32_t a = *graph.add_node("a"), b = *graph.add_node("b");
//   uint32_t e = *graph.add_edge(a, b, QuarnRelationship::create("a", "b", type, 0.5f));
//
// Thread safety: none of its own. RelationshipStorage guards it with a reader-writer lock; const
// members may run concurrently with each other, any other member needs exclusive access.
//
// Invariants:
// - kEnd (all ones) ends every list and is never a valid index, so at most 2^32 - 1 nodes and
//   2^32 - 1 edges exist (fewer when a smaller capacity is given); an add beyond that fails.
// - Edge positions run from 0 to edge_count() - 1 without gaps; a removal moves the last edge into
//   the freed position, so position order is insertion order only until the first removal.
// - A node's outgoing list holds exactly the edges whose source_node is that node, newest first;
//   its incoming list likewise for target_node. A removal never changes the relative order of the
//   remaining edges in any list, also for the edge it moves.
// - Nodes are never removed: a node index stays valid for the life of the graph.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/result.hpp"

namespace quarndb {

class RelationshipGraph {
 public:
  using Index = uint32_t;

  // kEnd marks "no edge" at the end of a list.
  static constexpr Index kEnd = std::numeric_limits<Index>::max();
  // kMaxCount is the most nodes, and the most edges, a graph can hold: 2^32 - 1.
  static constexpr uint64_t kMaxCount = kEnd;

  // Node is one vector identifier with the heads of its two edge lists.
  struct Node {
    std::string id;
    Index first_outgoing = kEnd;
    Index first_incoming = kEnd;
  };

  // Edge is one relationship with its links in the source's and the target's lists.
  struct Edge {
    QuarnRelationship relationship;
    Index next_outgoing = kEnd;
    Index next_incoming = kEnd;
    Index source_node = kEnd;
    Index target_node = kEnd;
  };

  // Removal is what remove_edge hands back: the removed record and, when the last edge was moved
  // into the freed position, the position it came from (its new position is the removed one).
  struct Removal {
    QuarnRelationship relationship;
    std::optional<Index> moved_from;
  };

  // capacity bounds both the node and the edge count; values above kMaxCount mean kMaxCount. A
  // smaller capacity lets a test run out of indices without making 4 billion nodes.
  explicit RelationshipGraph(uint64_t capacity = kMaxCount);

  uint64_t node_count() const { return nodes_.size(); }
  uint64_t edge_count() const { return edges_.size(); }
  uint64_t capacity() const { return capacity_; }

  // has_room reports, as a CoreError when not, whether `new_nodes` more nodes and `new_edges` more
  // edges still fit. Checked before a change so that a failing add changes nothing.
  [[nodiscard]] Status has_room(uint64_t new_nodes, uint64_t new_edges) const;

  // add_node appends a node with empty lists; its index is the previous node count.
  [[nodiscard]] Result<Index> add_node(std::string id);

  // add_edge appends an edge from `source` to `target` (both existing nodes); its index is the
  // previous edge count and it becomes the head of both lists.
  [[nodiscard]] Result<Index> add_edge(Index source, Index target, QuarnRelationship relationship);

  // remove_edge unlinks edge `e`, moves the last edge into its position (re-pointing each link
  // that named the old position) and returns the removed record; nothing when `e` is out of range.
  std::optional<Removal> remove_edge(Index e);

  // node and edge give read access to a record; the index must be in range.
  const Node& node(Index n) const { return nodes_[n]; }
  const Edge& edge(Index e) const { return edges_[e]; }

  // for_each_outgoing calls fn(edge_index, edge) along n's outgoing list, newest first.
  template <class Fn>
  void for_each_outgoing(Index n, Fn&& fn) const {
    for (Index e = nodes_[n].first_outgoing; e != kEnd; e = edges_[e].next_outgoing) {
      fn(e, edges_[e]);
    }
  }

  // for_each_incoming calls fn(edge_index, edge) along n's incoming list, newest first.
  template <class Fn>
  void for_each_incoming(Index n, Fn&& fn) const {
    for (Index e = nodes_[n].first_incoming; e != kEnd; e = edges_[e].next_incoming) {
      fn(e, edges_[e]);
    }
  }

  // check_invariants walks every list and returns a description of the first broken invariant, or
  // nothing. It costs the size of the whole graph: a debugging aid for tests, not for callers.
  std::optional<std::string> check_invariants() const;

 private:
  // replace_link makes the one link of a list that names `old` (the head, or the `next` field of
  // its predecessor) name `replacement` instead. Costs the list's length up to `old`.
  void replace_link(Index& head, Index Edge::*next, Index old, Index replacement);

  uint64_t capacity_;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
};

}  // namespace quarndb
