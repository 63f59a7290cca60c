// RelationshipStorage: every relationship of one database, kept as the edges of a directed graph
// between vector identifiers, with an index from identifier to node and from ordered pair to edge.
// The store knows nothing of stored vectors: any well-formed identifier is accepted.
//
//   RelationshipStorage store(config);
//   Status s = store.add_relationship("a", "b", RelationshipType::Causal, 0.5f, std::nullopt);
//
// Thread safety: every member may be called from any thread. The graph sits behind a reader-writer
// lock; the two index maps lock per shard. Whenever the graph lock and a shard lock are both held,
// the graph lock is taken first. Adds and removals do their pair-index check and change inside the
// graph's write lock, so overlapping changes (even of the same pair) keep every invariant below.
// Visitors passed to for_each_relationship run under the graph's read lock and must not call the
// store's writing operations.
//
// Invariants:
// - Every node's id has exactly one node-index entry naming that node; nodes are never removed.
// - Every pair-index entry (s, t) -> e names the edge at position e, whose relationship goes from s
//   to t; every edge has exactly one entry, so the entry count is the relationship count.
// - At most one relationship per ordered pair, whatever its type; none links an id to itself.
// - Outgoing and incoming lists hold their edges newest first; a removal keeps the others' order.
// - Edge positions are dense; a removal moves the last edge into the freed position.
// - A stored relationship is never modified.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/records.hpp"
#include "core/relationship_graph.hpp"
#include "core/result.hpp"
#include "core/sharded_map.hpp"

namespace quarndb {

// ConnectedVector is one result of the connected-vector walk: an identifier and its hop count.
using ConnectedVector = std::pair<std::string, uint64_t>;

class RelationshipStorage {
 public:
  // graph_capacity bounds the node and the edge count (2^32 - 1 unless a test asks for less).
  explicit RelationshipStorage(std::shared_ptr<const DatabaseConfig> config,
                               uint64_t graph_capacity = RelationshipGraph::kMaxCount);

  RelationshipStorage(const RelationshipStorage&) = delete;
  RelationshipStorage& operator=(const RelationshipStorage&) = delete;

  // add_relationship checks and stores a new relationship. Checks run in this order, the first
  // failure wins: source identifier, target identifier, self-reference, strength in [0, 1] (-0
  // accepted and kept), duplicate ordered pair; then a full graph. A failed add changes nothing.
  [[nodiscard]] Status add_relationship(std::string source_id, std::string target_id,
                                        RelationshipType relationship_type, float strength,
                                        std::optional<Metadata> metadata);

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

  // remove_relationship removes the pair's relationship and reports whether there was one. Nodes
  // stay, also when their last edge goes.
  bool remove_relationship(std::string_view source_id, std::string_view target_id);

  // relationship_count adds up the pair-index shards one at a time.
  [[nodiscard]] uint64_t relationship_count() const;

  // all_relationships copies every relationship in edge-position order.
  [[nodiscard]] std::vector<QuarnRelationship> all_relationships() const;

  // for_each_relationship calls visit(const QuarnRelationship&) for every relationship in
  // edge-position order, in place and under the graph's read lock.
  template <class Visitor>
  void for_each_relationship(Visitor&& visit) const {
    std::shared_lock lock(graph_mutex_);
    for (uint64_t e = 0; e < graph_.edge_count(); ++e) {
      visit(graph_.edge(static_cast<RelationshipGraph::Index>(e)).relationship);
    }
  }

  const DatabaseConfig& config() const { return *config_; }

  // check_invariants checks the graph and both indexes against each other and returns a
  // description of the first disagreement, or nothing. It reads the whole store under its locks:
  // a debugging aid for tests.
  std::optional<std::string> check_invariants() const;

 private:
  using Pair = std::pair<std::string, std::string>;

  // node_for returns the node of `id`, adding one for a new identifier. Graph write lock held.
  Result<RelationshipGraph::Index> node_for(const std::string& id);

  mutable std::shared_mutex graph_mutex_;
  RelationshipGraph graph_;
  ShardedMap<std::string, RelationshipGraph::Index> node_indices_;
  ShardedMap<Pair, RelationshipGraph::Index> edge_indices_;
  std::shared_ptr<const DatabaseConfig> config_;
};

}  // namespace quarndb
