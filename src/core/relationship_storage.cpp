#include "core/relationship_storage.hpp"

#include <bit>
#include <new>

#include "core/flat_map.hpp"
#include "core/logging/log.hpp"
#include "core/logging/log_targets.hpp"
#include "core/validation.hpp"

namespace quarndb {
namespace {
using logging::Level;
using Index = RelationshipGraph::Index;

// Graphs with fewer slots than this are never compacted: they cost little, and a store that holds
// a handful of relationships should not reallocate on every add and removal.
constexpr uint64_t kCompactFrom = 64;

// mostly_free reports whether under an eighth of `slots` is in use.
bool mostly_free(uint64_t in_use, uint64_t slots) {
  return slots >= kCompactFrom && in_use < slots / 8;
}

// strength_in_range accepts exactly the 32-bit values in [0, 1], negative zero included. It reads
// the bits rather than comparing floats, so a denormals-are-zero mode set by some other library in
// the process cannot let a negative subnormal through.
bool strength_in_range(float strength) {
  constexpr uint32_t kNegativeZero = 0x8000'0000u;
  constexpr uint32_t kOne = 0x3F80'0000u;
  const auto bits = std::bit_cast<uint32_t>(strength);
  if (bits == kNegativeZero) return true;
  // Positive values (sign bit clear) order like their bit patterns; every NaN and +inf lies
  // above 1.0 there, every negative value has the sign bit set and so is larger still.
  return bits <= kOne;
}

}  // namespace

RelationshipStorage::RelationshipStorage(uint64_t graph_capacity) : graph_(graph_capacity) {}

CoreError RelationshipStorage::duplicate_pair(std::string_view source_id,
                                              std::string_view target_id) {
  return CoreError::invalid_parameter(
      "relationship", fmt::format("Relationship {} -> {} already exists", source_id, target_id));
}

std::optional<Index> RelationshipStorage::find_node(std::string_view id) const {
  const auto it = node_indices_.find(id);
  if (it == node_indices_.end()) return std::nullopt;
  return it->second;
}

std::optional<Index> RelationshipStorage::find_edge(std::string_view source_id,
                                                    std::string_view target_id) const {
  const std::optional<Index> source = find_node(source_id);
  if (!source) return std::nullopt;
  const std::optional<Index> target = find_node(target_id);
  if (!target) return std::nullopt;
  const auto it = edge_indices_.find(pair_key(*source, *target));
  if (it == edge_indices_.end()) return std::nullopt;
  return it->second;
}

Status RelationshipStorage::add_relationship(std::string_view source_id, std::string_view target_id,
                                             RelationshipType relationship_type, float strength,
                                             std::optional<Metadata> metadata) {
  return add_relationship_record(source_id, target_id, relationship_type, strength,
                                 metadata ? stored_record(*metadata) : nullptr);
}

Status RelationshipStorage::add_relationship_record(
    std::string_view source_id, std::string_view target_id, RelationshipType relationship_type,
    float strength, std::shared_ptr<const MetadataRecord> metadata) {
  QDB_TRY_ASSIGN(const bool added, add_if_unrelated(source_id, target_id, relationship_type,
                                                    strength, std::move(metadata)));
  if (!added) return std::unexpected(duplicate_pair(source_id, target_id));
  return {};
}

Result<bool> RelationshipStorage::add_if_unrelated(std::string_view source_id,
                                                   std::string_view target_id,
                                                   RelationshipType relationship_type,
                                                   float strength,
                                                   std::shared_ptr<const MetadataRecord> metadata) {
  if (auto error = validate_vector_id(source_id)) {
    return std::unexpected(CoreError::validation(std::move(*error)));
  }
  if (auto error = validate_vector_id(target_id)) {
    return std::unexpected(CoreError::validation(std::move(*error)));
  }
  if (source_id == target_id) {
    return std::unexpected(
        CoreError::validation(ValidationError::self_reference(std::string(source_id))));
  }
  if (!strength_in_range(strength)) {
    return std::unexpected(CoreError::validation(ValidationError::invalid_strength(strength)));
  }
  {
    WriteLock lock(graph_mutex_);
    // Each endpoint is looked up once; a pair is related only when both have nodes. The check and
    // the insertion happen under one lock, so overlapping adds of the same pair store one. A
    // related pair is turned away before its record is made: detection proposes many pairs that
    // are related already, and each would otherwise cost an identifier, a clock reading and a
    // block.
    const std::optional<Index> source_node = find_node(source_id);
    const std::optional<Index> target_node = find_node(target_id);
    if (source_node && target_node &&
        edge_indices_.contains(pair_key(*source_node, *target_node))) {
      return false;
    }
    // Room for the new nodes and the edge is checked before anything changes, so that a full graph
    // fails the add without leaving a new node behind.
    const uint64_t new_nodes = (source_node ? 0 : 1) + (target_node ? 0 : 1);
    QDB_TRY(graph_.has_room(new_nodes, 1));
    // The record is made under the lock: an identifier from the thread's read-ahead, a clock
    // reading and, for non-empty metadata, one block; the lock is held that much longer.
    StoredRelationship record =
        StoredRelationship::create(relationship_type, strength, std::move(metadata));
    // Whatever can fail to allocate comes first: the new nodes' identifiers are copied and the
    // graph makes room, with no change anybody can see; then the index entries go in under the
    // slots the graph will use, each taken out again when a later one cannot be stored; the graph
    // changes last, when nothing can fail any more. The source's node is made before the target's.
    std::string source_name = source_node ? std::string() : std::string(source_id);
    std::string target_name = target_node ? std::string() : std::string(target_id);
    graph_.reserve(new_nodes, 1);
    const Index source = source_node ? *source_node : graph_.next_node_slot(0);
    const Index target = target_node ? *target_node : graph_.next_node_slot(source_node ? 0 : 1);
    const Index edge = graph_.next_edge_slot();
    bool source_indexed = false;
    bool target_indexed = false;
    try {
      if (!source_node) {
        node_indices_.try_emplace(std::string(source_id), source);
        source_indexed = true;
      }
      if (!target_node) {
        node_indices_.try_emplace(std::string(target_id), target);
        target_indexed = true;
      }
      edge_indices_.try_emplace(pair_key(source, target), edge);
    } catch (...) {
      if (target_indexed) node_indices_.erase(target_id);
      if (source_indexed) node_indices_.erase(source_id);
      throw;
    }
    // The room was checked and reserved above, so these adds take the slots named and cannot fail.
    if (!source_node) (void)graph_.add_node(std::move(source_name));
    if (!target_node) (void)graph_.add_node(std::move(target_name));
    (void)graph_.add_edge(source, target, std::move(record));
  }
  QDB_LOG(Level::Debug, logging::kStorageTarget, "Added relationship: {} -> {}", source_id,
          target_id);
  return true;
}

void RelationshipStorage::release_if_unlinked(Index n) {
  if (graph_.has_edges(n)) return;
  node_indices_.erase(graph_.node(n).id);
  shrink_if_mostly_empty(node_indices_);
  // The node has no edge left, so removing it cannot fail.
  (void)graph_.remove_node(n);
}

void RelationshipStorage::give_back_memory() {
  ++removals_since_compaction_;
  // Edge slots grow only when every slot is in use, so under an eighth in use means at least seven
  // removals per eight slots since: compacting costs a constant per removal. Nodes alike, except
  // that moving a node relinks its edges and rebuilds the pair index, so nodes wait until the
  // removals also outnumber the edges left.
  const bool edges = mostly_free(graph_.edge_count(), graph_.edge_slots());
  const bool nodes = mostly_free(graph_.node_count(), graph_.node_slots()) &&
                     removals_since_compaction_ >= graph_.edge_count();
  // A compaction that cannot allocate what it needs changes nothing and is left for a later
  // removal: the removal itself has been done. Repointing entries allocates nothing, and the pair
  // index that node moves call for is allocated before the nodes move, so a compaction and its
  // entries never disagree.
  try {
    if (edges) {
      for (const Graph::Move& move : graph_.compact_edges()) {
        const Index to = move.second;
        const Graph::Edge& edge = graph_.edge(to);
        edge_indices_.find(pair_key(edge.source_node, edge.target_node))->second = to;
      }
    }
    if (nodes) {
      // Moving a node changes the key of every pair it is in: the pair index is rebuilt in a table
      // with room for every entry, which takes no allocation once reserved.
      PairIndex rebuilt;
      rebuilt.reserve(edge_indices_.size());
      for (const Graph::Move& move : graph_.compact_nodes()) {
        const Index to = move.second;
        node_indices_.find(graph_.node(to).id)->second = to;
      }
      graph_.for_each_edge_oldest_first([&](Index e, const Graph::Edge& edge) {
        rebuilt.try_emplace(pair_key(edge.source_node, edge.target_node), e);
      });
      edge_indices_.swap(rebuilt);
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  if (edges || nodes) removals_since_compaction_ = 0;
}

bool RelationshipStorage::has_relationship(std::string_view source_id,
                                           std::string_view target_id) const {
  ReadLock lock(graph_mutex_);
  return find_edge(source_id, target_id).has_value();
}

std::vector<QuarnRelationship> RelationshipStorage::get_relationships(
    std::string_view vector_id, std::optional<RelationshipType> relationship_type) const {
  std::vector<QuarnRelationship> out;
  for_each_outgoing(vector_id, [&](const RelationshipRef& r) {
    if (!relationship_type || r.stored.relationship_type == *relationship_type) {
      out.push_back(r.record());
    }
  });
  return out;
}

std::vector<ConnectedVector> RelationshipStorage::get_connected_vectors(
    std::string_view vector_id, uint64_t max_hops,
    std::optional<std::vector<RelationshipType>> types) const {
  std::vector<ConnectedVector> out;
  for_each_connected(vector_id, max_hops, types,
                     [&](const std::string& id, uint64_t hops, float) { out.emplace_back(id, hops); });
  return out;
}

uint32_t RelationshipStorage::allowed_types(
    const std::optional<std::vector<RelationshipType>>& types) {
  uint32_t allowed = 0;
  if (types) {
    for (RelationshipType type : *types) allowed |= type_bit(type);
  } else {
    for (RelationshipType type : kAllRelationshipTypes) allowed |= type_bit(type);
  }
  return allowed;
}

bool RelationshipStorage::remove_relationship(std::string_view source_id,
                                              std::string_view target_id) {
  {
    WriteLock lock(graph_mutex_);
    const std::optional<Index> source = find_node(source_id);
    if (!source) return false;
    const std::optional<Index> target = find_node(target_id);
    if (!target) return false;
    const auto entry = edge_indices_.find(pair_key(*source, *target));
    if (entry == edge_indices_.end()) return false;
    const Index edge = entry->second;
    edge_indices_.erase(entry);
    shrink_if_mostly_empty(edge_indices_);
    if (graph_.remove_edge(edge)) {
      release_if_unlinked(*source);
      release_if_unlinked(*target);
      give_back_memory();
    }
  }
  QDB_LOG(Level::Debug, logging::kStorageTarget, "Removed relationship: {} -> {}", source_id,
          target_id);
  return true;
}

uint64_t RelationshipStorage::relationship_count() const {
  ReadLock lock(graph_mutex_);
  return graph_.edge_count();
}

std::vector<QuarnRelationship> RelationshipStorage::all_relationships() const {
  std::vector<QuarnRelationship> out;
  for_each_relationship([&](const RelationshipRef& r) { out.push_back(r.record()); });
  return out;
}

RelationshipStorage::Footprint RelationshipStorage::footprint() const {
  ReadLock lock(graph_mutex_);
  return Footprint{graph_.edge_slots(), graph_.node_slots(), edge_indices_.bucket_count(),
                   node_indices_.bucket_count()};
}

std::optional<std::string> RelationshipStorage::check_invariants() const {
  ReadLock lock(graph_mutex_);
  if (auto broken = graph_.check_invariants()) return broken;

  // With as many entries as nodes in use, every entry naming a node in use whose id is the entry's
  // key means the identifiers and the nodes agree one to one.
  if (node_indices_.size() != graph_.node_count()) {
    return fmt::format("{} node-index entries for {} nodes", node_indices_.size(),
                       graph_.node_count());
  }
  for (const auto& [id, n] : node_indices_) {
    // Removed nodes keep an empty id, which no stored identifier can be.
    if (id.empty() || n >= graph_.node_slots() || graph_.node(n).id != id) {
      return fmt::format("identifier {} is indexed as node {}, which is not its node", id, n);
    }
    if (!graph_.has_edges(n)) {
      return fmt::format("node {} ({}) has no edges but was not removed", n, id);
    }
  }

  if (edge_indices_.size() != graph_.edge_count()) {
    return fmt::format("{} pair-index entries for {} edges", edge_indices_.size(),
                       graph_.edge_count());
  }
  // With as many entries as edges, every edge finding its own slot under its own pair means the
  // pair index and the edges agree one to one.
  std::optional<std::string> broken;
  graph_.for_each_edge_oldest_first([&](Index e, const Graph::Edge& edge) {
    graph_mutex_.assert_reader_held();
    if (broken) return;
    const std::string& source_id = graph_.node(edge.source_node).id;
    const std::string& target_id = graph_.node(edge.target_node).id;
    if (edge.source_node == edge.target_node) {
      broken = fmt::format("edge {} links {} to itself", e, source_id);
      return;
    }
    const auto entry = edge_indices_.find(pair_key(edge.source_node, edge.target_node));
    if (entry == edge_indices_.end() || entry->second != e) {
      broken =
          fmt::format("edge {} ({} -> {}) is not indexed at its slot", e, source_id, target_id);
    }
  });
  if (broken) return broken;
  return std::nullopt;
}

}  // namespace quarndb
