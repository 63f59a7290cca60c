// RelationshipStorage: every relationship of one database, kept as the edges of a directed graph
// between vector identifiers, with an index from identifier to node and from ordered pair of nodes
// to edge. The store knows nothing of stored vectors: any well-formed identifier is accepted.
//
//   RelationshipStorage store;
//   Status s = store.add_relationship("a", "b", RelationshipType::Causal, 0.5f, std::nullopt);
//
// An identifier is kept in its node and as the node index's key, and nowhere else: an edge names
// its two nodes by index, the pair index is keyed by the two node indices, and a relationship
// record (StoredRelationship) holds only its own facts; the whole QuarnRelationship is written out
// when a caller reads one.
//
// Thread safety: every member may be called from any thread. The graph and both indexes sit behind
// one reader-writer lock, the only lock the store takes: an add or a removal holds it exclusively
// once, readers share it. Readers look an identifier's node up under that lock too, since once the
// lock is released the node may be removed and its slot given to another identifier. Visitors
// passed to for_each_outgoing, for_each_relationship and for_each_connected run under the read
// lock and must not call the store's writing operations.
//
// Invariants:
// - Every node's id has exactly one node-index entry naming that node. A node whose last edge goes
//   is removed with its entry, and its slot serves a later identifier: a node without edges and a
//   missing node answer every query alike, and churning identifiers must not pile up nodes.
// - Every pair-index entry (s, t) -> e names the edge in slot e, which goes from node s to node t;
//   every edge has exactly one entry, so the entry count is the relationship count.
// - At most one relationship per ordered pair, whatever its type; none links an id to itself.
// - Outgoing and incoming lists hold their edges newest first; a removal keeps the others' order
//   and costs the same whatever the length of the lists.
// - Whole-store listings run in the order the relationships were added, so adding them again in
//   that order to an empty store rebuilds every list as it is.
// - A stored relationship is never modified.
// - Once a removal leaves under an eighth of the graph's edge or node slots in use, the graph is
//   compacted and the indexes renumbered, so memory goes back to the system as the store empties;
//   the cost is paid for by the removals since the last compaction. Each index likewise shrinks
//   its table when under an eighth full. No order anybody can observe changes. (At a quarter,
//   emptying a store took half as long again as without compaction; at an eighth, a fifth to a
//   third longer.)
//
// Out of memory: an add that throws std::bad_alloc leaves the store as it was (what can fail is
// done before the first change anybody can see, or undone); a removal allocates nothing, and a
// compaction that cannot allocate is skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/flat_map.hpp"
#include "core/keyed_hash.hpp"
#include "core/large_block_allocator.hpp"
#include "core/locks.hpp"
#include "core/records.hpp"
#include "core/relationship_graph.hpp"
#include "core/result.hpp"
#include "core/stored_relationship.hpp"

namespace quarndb {

// ConnectedVector is one result of the connected-vector walk: an identifier and its hop count.
using ConnectedVector = std::pair<std::string, uint64_t>;

// RelationshipRef is a stored relationship seen in place, with its endpoints' identifiers; it is
// valid while the visit that handed it out runs.
struct RelationshipRef {
  std::string_view source_id;
  std::string_view target_id;
  const StoredRelationship& stored;

  // record copies the whole relationship out; copy copies it with its metadata still packed.
  QuarnRelationship record() const { return stored.to_record(source_id, target_id); }
  RelationshipCopy copy() const {
    return RelationshipCopy{std::string(source_id), std::string(target_id), stored};
  }
};

class RelationshipStorage {
 public:
  // graph_capacity bounds the node and the edge count (2^32 - 1 unless a test asks for less).
  explicit RelationshipStorage(uint64_t graph_capacity = RelationshipGraph::kMaxCount);

  RelationshipStorage(const RelationshipStorage&) = delete;
  RelationshipStorage& operator=(const RelationshipStorage&) = delete;

  // add_relationship checks and stores a new relationship. Checks run in this order, the first
  // failure wins: source identifier, target identifier, self-reference, strength in [0, 1] (-0
  // accepted and kept), duplicate ordered pair (duplicate_pair's error); then a full graph. A
  // failed add changes nothing.
  Status add_relationship(std::string_view source_id, std::string_view target_id,
                          RelationshipType relationship_type, float strength,
                          std::optional<Metadata> metadata);
  // add_relationship_record is add_relationship with the metadata made into its stored record
  // already (null for none), for a caller that packs it itself.
  Status add_relationship_record(std::string_view source_id, std::string_view target_id,
                                 RelationshipType relationship_type, float strength,
                                 std::shared_ptr<const MetadataRecord> metadata);

  // add_if_unrelated is add_relationship for a caller that skips related pairs, as detection
  // does: a related pair answers false, with nothing built for it (no record, no error message).
  // It answers true when it stored the relationship, and fails as add_relationship otherwise.
  Result<bool> add_if_unrelated(std::string_view source_id, std::string_view target_id,
                                RelationshipType relationship_type, float strength,
                                std::shared_ptr<const MetadataRecord> metadata);

  // duplicate_pair is add_relationship's refusal of a related pair.
  static CoreError duplicate_pair(std::string_view source_id, std::string_view target_id);

  // has_relationship reports whether the ordered pair is related, whatever the type.
  [[nodiscard]] bool has_relationship(std::string_view source_id, std::string_view target_id) const;

  // get_relationships copies the relationships leaving `vector_id`, newest first, optionally only
  // those of one type. Relationships pointing at `vector_id` are not listed.
  [[nodiscard]] std::vector<QuarnRelationship> get_relationships(
      std::string_view vector_id, std::optional<RelationshipType> relationship_type) const;

  // get_connected_vectors walks outgoing edges depth first from `vector_id` up to `max_hops` edges,
  // following only the given types on every hop (absent: every type; empty: none). Each node is
  // reported once, in the order it is first reached, with the depth at which it was reached; the
  // start is never reported, and a node reached at depth max_hops is not expanded further.
  [[nodiscard]] std::vector<ConnectedVector> get_connected_vectors(
      std::string_view vector_id, uint64_t max_hops,
      std::optional<std::vector<RelationshipType>> types) const;

  // for_each_connected is get_connected_vectors' walk: it calls visit(const std::string& id,
  // uint64_t hops, float strength) for each node reached, in the same order and under the store's
  // read lock, with the strength of the relationship it was reached by (for a node one hop away,
  // the start's relationship to it). The visitor must not call the store's writing operations.
  template <class Visitor>
  void for_each_connected(std::string_view vector_id, uint64_t max_hops,
                          const std::optional<std::vector<RelationshipType>>& types,
                          Visitor&& visit) const {
    const uint32_t allowed = allowed_types(types);
    // The node is looked up under the store's lock: outside it, the node could lose its last
    // edge, be removed and be handed to another identifier before the walk starts.
    ReadLock lock(graph_mutex_);
    const std::optional<Index> start = find_node(vector_id);
    if (!start) return;
    struct Step {
      Index node;
      uint64_t depth;
      float strength;
    };
    std::vector<Step> stack{{*start, 0, 0.0f}};
    FlatSet<Index> visited;
    while (!stack.empty()) {
      const Step step = stack.back();
      stack.pop_back();
      // A node can sit on the stack more than once; only its first pop counts. Callers rely on
      // this order (first pop, not shortest path), so it must not become a breadth-first search.
      if (!visited.insert(step.node).second) continue;
      if (step.depth > 0) visit(graph_.node(step.node).id, step.depth, step.strength);
      if (step.depth >= max_hops) continue;
      // The newest edge is pushed first, so the oldest edge's target is popped and explored first.
      graph_.for_each_outgoing(step.node, [&](Index, const Graph::Edge& edge) {
        graph_mutex_.assert_reader_held();
        const StoredRelationship& r = edge.relationship;
        if ((allowed & type_bit(r.relationship_type)) == 0) return;
        if (visited.contains(edge.target_node)) return;
        stack.push_back({edge.target_node, step.depth + 1, r.strength});
      });
    }
  }

  // remove_relationship removes the pair's relationship and reports whether there was one. An
  // identifier left without relationships loses its node.
  bool remove_relationship(std::string_view source_id, std::string_view target_id);

  // relationship_count is the graph's edge count, read under the store's lock.
  [[nodiscard]] uint64_t relationship_count() const;

  // all_relationships copies every relationship, oldest first.
  [[nodiscard]] std::vector<QuarnRelationship> all_relationships() const;

  // for_each_outgoing calls visit(const RelationshipRef&) for every relationship leaving
  // `vector_id`, newest first, in place and under the store's read lock.
  template <class Visitor>
  void for_each_outgoing(std::string_view vector_id, Visitor&& visit) const {
    ReadLock lock(graph_mutex_);
    const auto node = node_indices_.find(vector_id);
    if (node == node_indices_.end()) return;
    const std::string_view source_id = graph_.node(node->second).id;
    graph_.for_each_outgoing(node->second, [&](Index, const Graph::Edge& edge) {
      graph_mutex_.assert_reader_held();
      visit(RelationshipRef{source_id, graph_.node(edge.target_node).id, edge.relationship});
    });
  }

  // for_each_relationship calls visit(const RelationshipRef&) for every relationship, oldest
  // first, in place and under the store's read lock.
  template <class Visitor>
  void for_each_relationship(Visitor&& visit) const {
    ReadLock lock(graph_mutex_);
    graph_.for_each_edge_oldest_first([&](Index, const Graph::Edge& edge) {
      graph_mutex_.assert_reader_held();
      visit(RelationshipRef{graph_.node(edge.source_node).id, graph_.node(edge.target_node).id,
                            edge.relationship});
    });
  }

  // Footprint is what the store's memory is sized by: the graph's slots, free ones included, and
  // the room in its two indexes.
  struct Footprint {
    uint64_t edge_slots = 0;
    uint64_t node_slots = 0;
    uint64_t pair_index_capacity = 0;
    uint64_t node_index_capacity = 0;
  };
  Footprint footprint() const;

  // check_invariants checks the graph and both indexes against each other and returns a
  // description of the first disagreement, or nothing. It reads the whole store under its locks:
  // a debugging aid for tests.
  std::optional<std::string> check_invariants() const;

 private:
  using Graph = RelationshipGraph;
  using Index = Graph::Index;
  // The pair index is keyed by the two node indices, source in the high half.
  using PairIndex = FlatMap<uint64_t, Index, boost::hash<uint64_t>, std::equal_to<uint64_t>,
                            LargeBlockAllocator<std::pair<const uint64_t, Index>>>;
  // The node index hashes identifiers with its own SipHash key, so that chosen identifiers cannot
  // crowd one slot group; lookups take views.
  using NodeIndex = FlatMap<std::string, Index, KeyedHash, KeyEqual,
                            LargeBlockAllocator<std::pair<const std::string, Index>>>;

  static uint64_t pair_key(Index source, Index target) {
    return uint64_t{source} << 32 | uint64_t{target};
  }

  // allowed_types is the set of types a walk follows, one bit per type (type_bit): every type when
  // absent.
  static uint32_t allowed_types(const std::optional<std::vector<RelationshipType>>& types);
  static uint32_t type_bit(RelationshipType type) { return 1u << static_cast<uint8_t>(type); }

  // find_node is the node of `id`, or nothing.
  std::optional<Index> find_node(std::string_view id) const
      ABSL_SHARED_LOCKS_REQUIRED(graph_mutex_);

  // find_edge is the edge from `source_id` to `target_id`, or nothing.
  std::optional<Index> find_edge(std::string_view source_id, std::string_view target_id) const
      ABSL_SHARED_LOCKS_REQUIRED(graph_mutex_);

  // release_if_unlinked removes node `n`, and its index entry, when no edge is left on it.
  void release_if_unlinked(Index n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(graph_mutex_);

  // give_back_memory compacts the graph when most of its slots are free, and points the index
  // entries of whatever moved at the new slots.
  void give_back_memory() ABSL_EXCLUSIVE_LOCKS_REQUIRED(graph_mutex_);

  mutable SharedMutex graph_mutex_;
  Graph graph_ ABSL_GUARDED_BY(graph_mutex_);
  uint64_t removals_since_compaction_ ABSL_GUARDED_BY(graph_mutex_) = 0;
  NodeIndex node_indices_ ABSL_GUARDED_BY(graph_mutex_);
  PairIndex edge_indices_ ABSL_GUARDED_BY(graph_mutex_);
};

}  // namespace quarndb
