// RelationshipGraph: the directed graph under the relationship store. Nodes are vector
// identifiers, edges carry one StoredRelationship each; both live in arrays addressed by 32-bit
// indices whose freed slots are handed out again.
//
//   RelationshipGraph graph;
//   uint32_t a = *graph.add_node("a"), b = *graph.add_node("b");
//   uint32_t e = *graph.add_edge(a, b, relationship);  // a StoredRelationship
//
// Thread safety: none of its own. RelationshipStorage guards it with a reader-writer lock; const
// members may run concurrently with each other, any other member needs exclusive access.
//
// Invariants:
// - kEnd (all ones) ends every list and is never a valid index, so at most 2^32 - 1 nodes and
//   2^32 - 1 edges exist (fewer when a smaller capacity is given); an add beyond that fails.
// - A node or edge keeps its index while it exists, until its owner compacts the graph. A removed
//   one's slot goes on a free list and the next add of its kind takes the slot freed last, so
//   indices say nothing about age: the creation list does. A free edge slot has source_node kEnd;
//   a free node slot an empty id and empty lists, and no edge names it.
// - A node's outgoing list holds exactly the edges whose source_node is that node, newest first;
//   its incoming list likewise for target_node. Every list is linked both ways, so an edge leaves
//   it in constant time, and a removal never changes the relative order of the remaining edges in
//   any list.
// - The creation list holds every edge, oldest first. Every list of a node is therefore the
//   creation list's edges of that node, newest first: adding the edges again in creation order to
//   an empty graph rebuilds every list as it is, which export and import rely on.
// - The free-node list has room for every node slot, so freeing a node never allocates.
//
// Out of memory: reserve is the only step of an add that allocates, and compaction allocates
// everything it needs before its first change; each throws std::bad_alloc with the graph as it
// was. Removals allocate nothing.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/large_block_allocator.hpp"
#include "core/result.hpp"
#include "core/stored_relationship.hpp"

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

  // Edge is one relationship record with its links in the source's and the target's lists and in
  // the creation list.
  struct Edge {
    StoredRelationship relationship;
    Index next_outgoing = kEnd;
    Index next_incoming = kEnd;
    Index source_node = kEnd;
    Index target_node = kEnd;
    Index prev_outgoing = kEnd;
    Index prev_incoming = kEnd;
    Index prev_created = kEnd;  // the next older edge
    Index next_created = kEnd;  // the next newer edge; in a free slot, the next free slot
  };

  // Removal is what remove_edge hands back: the removed record and its two nodes.
  struct Removal {
    StoredRelationship relationship;
    Index source_node = kEnd;
    Index target_node = kEnd;
  };

  // capacity bounds both the node and the edge count; values above kMaxCount mean kMaxCount. A
  // smaller capacity lets a test run out of indices without making 4 billion nodes.
  explicit RelationshipGraph(uint64_t capacity = kMaxCount);

  // node_count and edge_count are the numbers in use; the slot counts also count free slots, so
  // every index is below them.
  uint64_t node_count() const { return nodes_.size() - free_nodes_.size(); }
  uint64_t node_slots() const { return nodes_.size(); }
  uint64_t edge_count() const { return edges_.size() - free_edge_count_; }
  uint64_t edge_slots() const { return edges_.size(); }
  uint64_t capacity() const { return capacity_; }

  // has_room reports, as a CoreError when not, whether `new_nodes` more nodes and `new_edges` more
  // edges still fit. Checked before a change so that a failing add changes nothing.
  Status has_room(uint64_t new_nodes, uint64_t new_edges) const;

  // reserve makes room for `new_nodes` more nodes and `new_edges` more edges, so that the adds
  // that follow allocate nothing (their identifiers are the caller's to copy beforehand).
  void reserve(uint64_t new_nodes, uint64_t new_edges);

  // next_node_slot is the slot add_node takes once `later` (0 or 1) more nodes have been added;
  // next_edge_slot the slot add_edge takes next. A caller files the new records under these slots
  // before it adds them.
  Index next_node_slot(uint64_t later) const;
  Index next_edge_slot() const;

  // add_node makes a node with empty lists, in the slot of the node removed last if there is one.
  Result<Index> add_node(std::string id);

  // remove_node frees node `n`, which must be in use and have no edge left, for a later add_node.
  Status remove_node(Index n);

  // has_edges reports whether any edge leaves or enters node `n`.
  bool has_edges(Index n) const {
    return nodes_[n].first_outgoing != kEnd || nodes_[n].first_incoming != kEnd;
  }

  // add_edge adds an edge from `source` to `target` (both nodes in use), in the slot freed last if
  // there is one; it becomes the head of both lists and the newest of the creation list.
  Result<Index> add_edge(Index source, Index target, StoredRelationship relationship);

  // remove_edge unlinks edge `e` from its lists, frees its slot and returns the removed record;
  // nothing when `e` is not an edge in use. It costs the same whatever the length of the lists.
  std::optional<Removal> remove_edge(Index e);

  // Move is one record that compaction moved: its index before and after.
  using Move = std::pair<Index, Index>;

  // compact_edges moves the edges in use from the highest slots into the free ones below, so that
  // no slot is free and the memory of the others goes back, and returns the moves made. Every
  // list keeps its order; only the moved edges' indices change. It costs the slot count.
  std::vector<Move> compact_edges();

  // compact_nodes does the same for the nodes. It costs the slot count plus the edges of the moved
  // nodes, which are relinked to their new index.
  std::vector<Move> compact_nodes();

  // node and edge give read access to a record; the index must be below the slot count.
  const Node& node(Index n) const { return nodes_[n]; }
  const Edge& edge(Index e) const { return edges_[e]; }

  // for_each_outgoing calls fn(edge_index, edge) along n's outgoing list, newest first.
  template <class Fn>
  void for_each_outgoing(Index n, Fn&& fn) const {
    for (Index e = nodes_[n].first_outgoing; e != kEnd; e = edges_[e].next_outgoing) {
      fn(e, edges_[e]);
    }
  }

  // for_each_edge_oldest_first calls fn(edge_index, edge) for every edge in the order the edges
  // were added.
  template <class Fn>
  void for_each_edge_oldest_first(Fn&& fn) const {
    for (Index e = oldest_edge_; e != kEnd; e = edges_[e].next_created) fn(e, edges_[e]);
  }

  // check_invariants walks every list and returns a description of the first broken invariant, or
  // nothing. It costs the size of the whole graph: a debugging aid for tests, not for callers.
  std::optional<std::string> check_invariants() const;

 private:
  // ListLinks names one kind of list: the field with the previous and the one with the next edge.
  struct ListLinks {
    Index Edge::*prev;
    Index Edge::*next;
  };
  static constexpr ListLinks kOutgoing{&Edge::prev_outgoing, &Edge::next_outgoing};
  static constexpr ListLinks kIncoming{&Edge::prev_incoming, &Edge::next_incoming};
  static constexpr ListLinks kCreated{&Edge::prev_created, &Edge::next_created};

  // replace_in_list points the neighbours of edge `e` in a list whose first edge is `head` and,
  // when the list keeps one, whose last edge is `*tail`, at edge `by`, which is about to take e's
  // slot; with `by` kEnd, at each other, which takes e out of the list.
  void replace_in_list(Index e, Index by, ListLinks links, Index& head, Index* tail);

  // check_list walks one list from `head`, calling visit(e) (which returns a broken invariant or
  // nothing) for each edge, and reports the first step that breaks the list itself: an edge out of
  // range, a back link that does not name the edge before, or more steps than there are edges.
  template <class Visit>
  std::optional<std::string> check_list(const std::string& what, Index head, ListLinks links,
                                        Visit&& visit) const;

  uint64_t capacity_;
  // The arrays grow with the store: their buffers are mapped on their own once large, so that the
  // ones a growth leaves behind go back to the system.
  template <class T>
  using Array = std::vector<T, LargeBlockAllocator<T>>;
  Array<Node> nodes_;
  Array<Edge> edges_;
  Array<Index> free_nodes_;  // removed nodes' slots, the most recently freed last
  Index free_edge_ = kEnd;   // the edge slot freed last, linked to the others by next_created
  uint64_t free_edge_count_ = 0;
  Index oldest_edge_ = kEnd;  // first of the creation list
  Index newest_edge_ = kEnd;  // last of the creation list
};

}  // namespace quarndb
