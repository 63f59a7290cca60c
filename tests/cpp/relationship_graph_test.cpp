#include "core/relationship_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/packed_metadata.hpp"

namespace quarndb {
namespace {

using Index = RelationshipGraph::Index;

// labelled makes a relationship that carries `label` in its metadata, so that a test can follow
// each record wherever the graph moves it; fixtures give every edge a distinct label.
StoredRelationship labelled(const std::string& label) {
  StoredRelationship r;
  r.metadata = MetadataRecord::make(pack_metadata(Metadata{{"label", label}}));
  return r;
}

std::string label_of(const StoredRelationship& r) {
  PackedValue label(nullptr);
  if (!metadata_view(r.metadata.get()).find("label", label)) return "?";
  return std::string(label.as_string());
}

// edge_to is the relationship labelled "source>target".
StoredRelationship edge_to(const std::string& source, const std::string& target) {
  return labelled(source + ">" + target);
}

std::string name(const RelationshipGraph::Edge& edge) { return label_of(edge.relationship); }

std::vector<std::string> outgoing(const RelationshipGraph& g, Index n) {
  std::vector<std::string> out;
  g.for_each_outgoing(n, [&](Index, const RelationshipGraph::Edge& e) { out.push_back(name(e)); });
  return out;
}

std::vector<std::string> incoming(const RelationshipGraph& g, Index n) {
  std::vector<std::string> out;
  for (Index e = g.node(n).first_incoming; e != RelationshipGraph::kEnd; e = g.edge(e).next_incoming) {
    out.push_back(name(g.edge(e)));
  }
  return out;
}

std::vector<std::string> created(const RelationshipGraph& g) {
  std::vector<std::string> out;
  g.for_each_edge_oldest_first(
      [&](Index, const RelationshipGraph::Edge& e) { out.push_back(name(e)); });
  return out;
}

// slots names the edge in every slot, "-" for a free one.
std::vector<std::string> slots(const RelationshipGraph& g) {
  std::vector<std::string> out;
  for (uint64_t e = 0; e < g.edge_slots(); ++e) {
    const RelationshipGraph::Edge& edge = g.edge(static_cast<Index>(e));
    out.push_back(edge.source_node == RelationshipGraph::kEnd ? "-" : name(edge));
  }
  return out;
}

using Names = std::vector<std::string>;

// Graph a, b, c with edges added in the order a>b, a>c, b>c, c>a.
class SmallGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    a = *g.add_node("a");
    b = *g.add_node("b");
    c = *g.add_node("c");
    for (auto [s, t] :
         std::initializer_list<std::pair<Index, Index>>{{a, b}, {a, c}, {b, c}, {c, a}}) {
      ASSERT_TRUE(g.add_edge(s, t, edge_to(g.node(s).id, g.node(t).id)));
    }
    ASSERT_EQ(g.check_invariants(), std::nullopt);
  }
  RelationshipGraph g;
  Index a = 0, b = 0, c = 0;
};

TEST_F(SmallGraph, NewEdgesHeadBothLists) {
  // Node indices are handed out in order.
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(c, 2u);
  EXPECT_EQ(slots(g), (Names{"a>b", "a>c", "b>c", "c>a"}));
  EXPECT_EQ(created(g), (Names{"a>b", "a>c", "b>c", "c>a"}));
  EXPECT_EQ(outgoing(g, a), (Names{"a>c", "a>b"}));
  EXPECT_EQ(incoming(g, c), (Names{"b>c", "a>c"}));
  EXPECT_EQ(incoming(g, a), (Names{"c>a"}));
  EXPECT_EQ(outgoing(g, c), (Names{"c>a"}));
}

TEST_F(SmallGraph, RemovingFreesTheSlotAndKeepsEveryListInOrder) {
  std::optional<RelationshipGraph::Removal> removal = g.remove_edge(0);  // a>b
  ASSERT_TRUE(removal);
  EXPECT_EQ(label_of(removal->relationship), "a>b");
  EXPECT_EQ(removal->source_node, a);
  EXPECT_EQ(removal->target_node, b);
  EXPECT_EQ(slots(g), (Names{"-", "a>c", "b>c", "c>a"}));
  EXPECT_EQ(g.edge_count(), 3u);
  EXPECT_EQ(created(g), (Names{"a>c", "b>c", "c>a"}));
  EXPECT_EQ(outgoing(g, a), (Names{"a>c"}));
  EXPECT_EQ(incoming(g, b), Names{});
  EXPECT_EQ(outgoing(g, c), (Names{"c>a"}));
  EXPECT_EQ(incoming(g, a), (Names{"c>a"}));
  EXPECT_EQ(g.check_invariants(), std::nullopt);

  // A free slot, or one past the end, holds nothing to remove.
  EXPECT_EQ(g.remove_edge(0), std::nullopt);
  EXPECT_EQ(g.remove_edge(4), std::nullopt);

  // The slot freed last is taken first; the creation list, not the slot, says how old it is.
  ASSERT_TRUE(g.remove_edge(2));  // b>c
  EXPECT_EQ(*g.add_edge(b, a, edge_to("b", "a")), 2u);
  EXPECT_EQ(*g.add_edge(c, b, edge_to("c", "b")), 0u);
  EXPECT_EQ(slots(g), (Names{"c>b", "a>c", "b>a", "c>a"}));
  EXPECT_EQ(created(g), (Names{"a>c", "c>a", "b>a", "c>b"}));
  EXPECT_EQ(incoming(g, a), (Names{"b>a", "c>a"}));
  EXPECT_EQ(outgoing(g, c), (Names{"c>b", "c>a"}));
  EXPECT_EQ(g.check_invariants(), std::nullopt);
  EXPECT_EQ(g.node_count(), 3u);  // the graph removes no node by itself
}

TEST(RelationshipGraph, RemovalInTheMiddleOfBothListsKeepsTheirOrder) {
  RelationshipGraph g;
  std::map<std::string, Index> node;
  for (const char* id : {"a", "b", "c", "d", "e"}) node[id] = *g.add_node(id);
  auto add = [&](const std::string& s, const std::string& t) {
    ASSERT_TRUE(g.add_edge(node[s], node[t], edge_to(s, t)));
  };
  // a>c is older than a>b and d>c and newer than a>e and e>c, so it sits in the middle of a's
  // outgoing and c's incoming list, and of the creation list.
  add("a", "e");
  add("e", "c");
  add("a", "c");
  add("a", "b");
  add("d", "c");
  ASSERT_TRUE(g.remove_edge(2));
  EXPECT_EQ(outgoing(g, node["a"]), (Names{"a>b", "a>e"}));
  EXPECT_EQ(incoming(g, node["c"]), (Names{"d>c", "e>c"}));
  EXPECT_EQ(created(g), (Names{"a>e", "e>c", "a>b", "d>c"}));
  EXPECT_EQ(g.check_invariants(), std::nullopt);

  // The ends of each list go as well: the newest and the oldest.
  ASSERT_TRUE(g.remove_edge(4));  // d>c, newest of all
  ASSERT_TRUE(g.remove_edge(0));  // a>e, oldest of all
  EXPECT_EQ(outgoing(g, node["a"]), (Names{"a>b"}));
  EXPECT_EQ(incoming(g, node["c"]), (Names{"e>c"}));
  EXPECT_EQ(created(g), (Names{"e>c", "a>b"}));
  EXPECT_EQ(g.check_invariants(), std::nullopt);
}

TEST(RelationshipGraph, CapacityLimitsNodesAndEdgesWithoutWrapping) {
  EXPECT_EQ(RelationshipGraph().capacity(), 4294967295u);
  EXPECT_EQ(RelationshipGraph::kEnd, 4294967295u);
  EXPECT_EQ(RelationshipGraph(uint64_t{1} << 40).capacity(), RelationshipGraph::kMaxCount);

  RelationshipGraph g(2);
  EXPECT_EQ(*g.add_node("a"), 0u);
  EXPECT_EQ(*g.add_node("b"), 1u);
  Result<Index> third = g.add_node("c");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(),
            "Invalid operation: add_relationship - Relationship graph is full: it holds at most 2 "
            "nodes");
  EXPECT_TRUE(g.add_edge(0, 1, edge_to("a", "b")));
  EXPECT_TRUE(g.add_edge(1, 0, edge_to("b", "a")));
  Result<Index> edge = g.add_edge(0, 1, edge_to("a", "b"));
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().message(),
            "Invalid operation: add_relationship - Relationship graph is full: it holds at most 2 "
            "edges");
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(g.edge_count(), 2u);
  EXPECT_FALSE(g.has_room(1, 0));
  EXPECT_FALSE(g.has_room(0, uint64_t{1} << 63));

  // A freed slot can be used again.
  ASSERT_TRUE(g.remove_edge(0));
  EXPECT_TRUE(g.has_room(0, 1));
  EXPECT_TRUE(g.add_edge(0, 1, edge_to("a", "b")));
  EXPECT_FALSE(g.has_room(0, 1));
  EXPECT_EQ(g.check_invariants(), std::nullopt);

  EXPECT_EQ(g.add_edge(0, 2, edge_to("a", "x")).error().kind(), CoreError::Kind::Internal);
}

TEST(RelationshipGraph, RemovedNodesSlotIsReusedAndCountsAsRoom) {
  RelationshipGraph g(2);
  const Index a = *g.add_node("a");
  const Index b = *g.add_node("b");
  ASSERT_TRUE(g.add_edge(a, b, edge_to("a", "b")));
  // A node with an edge left, or out of range, is not removed.
  EXPECT_EQ(g.remove_node(a).error().kind(), CoreError::Kind::Internal);
  EXPECT_EQ(g.remove_node(b).error().kind(), CoreError::Kind::Internal);
  EXPECT_EQ(g.remove_node(2).error().kind(), CoreError::Kind::Internal);
  EXPECT_EQ(g.node_count(), 2u);

  ASSERT_TRUE(g.remove_edge(0));
  EXPECT_FALSE(g.has_edges(a));
  ASSERT_TRUE(g.remove_node(a));
  ASSERT_TRUE(g.remove_node(b));
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.node_slots(), 2u);
  EXPECT_EQ(g.node(a).id, "");
  EXPECT_EQ(g.check_invariants(), std::nullopt);

  // Freed slots are full capacity again; the one freed last is handed out first.
  EXPECT_TRUE(g.has_room(2, 0));
  EXPECT_EQ(*g.add_node("c"), b);
  EXPECT_EQ(*g.add_node("d"), a);
  EXPECT_FALSE(g.add_node("e"));
  EXPECT_EQ(g.node(b).id, "c");
  ASSERT_TRUE(g.add_edge(b, a, edge_to("c", "d")));
  EXPECT_EQ(outgoing(g, b), (Names{"c>d"}));
  EXPECT_EQ(incoming(g, a), (Names{"c>d"}));
  EXPECT_EQ(g.check_invariants(), std::nullopt);
}

// Compaction fills the free slots from the top, reports every move, keeps every list's order and
// leaves no free slot; adds afterwards head their lists as before. Self-loops included.
TEST(RelationshipGraph, CompactionMovesRecordsAndKeepsEveryList) {
  constexpr int kNodes = 40;
  RelationshipGraph g;
  std::mt19937 rng(97);
  for (int i = 0; i < kNodes; ++i) ASSERT_TRUE(g.add_node("n" + std::to_string(i)));
  std::vector<Index> edges;
  for (int i = 0; i < 400; ++i) {
    const Index s = Index(rng() % kNodes);
    const Index t = Index(rng() % kNodes);
    edges.push_back(*g.add_edge(s, t, edge_to(std::to_string(i), "")));
  }
  std::shuffle(edges.begin(), edges.end(), rng);
  for (size_t i = 0; i < 340; ++i) ASSERT_TRUE(g.remove_edge(edges[i]));
  for (int i = 0; i < kNodes; ++i) {
    if (!g.has_edges(Index(i))) {
      ASSERT_TRUE(g.remove_node(Index(i)));
    }
  }
  ASSERT_LT(g.node_count(), uint64_t{kNodes});

  // Everything observable, by node identifier rather than by index.
  const auto snapshot = [&] {
    std::map<std::string, std::pair<Names, Names>> lists;
    for (uint64_t n = 0; n < g.node_slots(); ++n) {
      if (g.node(Index(n)).id.empty()) continue;
      lists[g.node(Index(n)).id] = {outgoing(g, Index(n)), incoming(g, Index(n))};
    }
    return std::pair{created(g), lists};
  };
  const auto before = snapshot();
  std::vector<std::string> by_slot = slots(g);
  std::vector<std::string> node_by_slot;
  for (uint64_t n = 0; n < g.node_slots(); ++n) node_by_slot.push_back(g.node(Index(n)).id);

  const std::vector<RelationshipGraph::Move> edge_moves = g.compact_edges();
  for (const auto& [from, to] : edge_moves) {
    ASSERT_GE(from, g.edge_count());
    ASSERT_LT(to, g.edge_count());
    EXPECT_EQ(by_slot[to], "-");
    EXPECT_EQ(name(g.edge(to)), by_slot[from]);
  }
  const std::vector<RelationshipGraph::Move> node_moves = g.compact_nodes();
  EXPECT_FALSE(node_moves.empty());
  for (const auto& [from, to] : node_moves) {
    ASSERT_LT(to, g.node_count());
    EXPECT_EQ(node_by_slot[to], "");
    EXPECT_EQ(g.node(to).id, node_by_slot[from]);
  }
  EXPECT_EQ(g.edge_slots(), 60u);
  EXPECT_EQ(g.edge_count(), 60u);
  EXPECT_EQ(g.node_slots(), g.node_count());
  const std::vector<std::string> after = slots(g);
  EXPECT_EQ(std::count(after.begin(), after.end(), "-"), 0);
  EXPECT_EQ(g.check_invariants(), std::nullopt);
  EXPECT_EQ(snapshot(), before);

  // With no slot free, the next edge goes on the end and heads its lists.
  const Index a = *g.add_node("new");
  EXPECT_EQ(a, g.node_count() - 1);
  EXPECT_EQ(*g.add_edge(a, 0, edge_to("last", "")), 60u);
  EXPECT_EQ(outgoing(g, a), (Names{"last>"}));
  EXPECT_EQ(incoming(g, 0).front(), "last>");
  EXPECT_EQ(created(g).back(), "last>");
  EXPECT_EQ(g.check_invariants(), std::nullopt);
}

// Random adds and removals of edges (self-loops and repeated pairs included: the graph itself
// allows them) and of edge-less nodes, checked after every step against a model that keeps each
// list as a plain vector and hands freed slots out again last freed first.
TEST(RelationshipGraph, RandomAddsAndRemovalsMatchAModel) {
  constexpr int kSlots = 7;
  constexpr int kSteps = 4000;
  std::mt19937 rng(20240611);
  RelationshipGraph g;
  for (int i = 0; i < kSlots; ++i) ASSERT_EQ(*g.add_node("n" + std::to_string(i)), Index(i));

  struct ModelEdge {
    std::string label;
    int source;
    int target;
  };
  std::vector<std::optional<ModelEdge>> model;  // by slot, nothing in a free one
  std::vector<Index> free_edges;                // the slot freed last at the back
  std::vector<Index> in_use_edges;
  std::vector<std::string> oldest;  // labels in creation order
  std::vector<std::vector<std::string>> model_out(kSlots), model_in(kSlots);  // newest first
  std::vector<bool> in_use(kSlots, true);
  std::vector<int> freed;  // the slot freed last at the back
  int next_label = 0;
  auto random_node_in_use = [&] {
    for (;;) {
      const int n = static_cast<int>(rng() % kSlots);
      if (in_use[n]) return n;
    }
  };

  for (int step = 0; step < kSteps; ++step) {
    const unsigned roll = rng() % 100;
    if (roll < 10) {
      // Free an edge-less node, or make a node in the slot freed last.
      const int n = static_cast<int>(rng() % kSlots);
      if (in_use[n] && model_out[n].empty() && model_in[n].empty() && freed.size() + 1 < kSlots) {
        ASSERT_FALSE(g.has_edges(Index(n)));
        ASSERT_TRUE(g.remove_node(Index(n)));
        in_use[n] = false;
        freed.push_back(n);
      } else if (!freed.empty()) {
        ASSERT_EQ(*g.add_node("m" + std::to_string(step)), Index(freed.back()));
        in_use[freed.back()] = true;
        freed.pop_back();
      }
    } else if (in_use_edges.empty() || roll < 60) {
      const int s = random_node_in_use();
      const int t = random_node_in_use();
      const std::string label = std::to_string(next_label++);
            Index e = static_cast<Index>(model.size());
      if (!free_edges.empty()) {
        e = free_edges.back();
        free_edges.pop_back();
      } else {
        model.emplace_back();
      }
      ASSERT_EQ(*g.add_edge(Index(s), Index(t), labelled(label)), e);
      model[e] = ModelEdge{label, s, t};
      in_use_edges.push_back(e);
      oldest.push_back(label);
      model_out[s].insert(model_out[s].begin(), label);
      model_in[t].insert(model_in[t].begin(), label);
    } else {
      const size_t pick = rng() % in_use_edges.size();
      const Index e = in_use_edges[pick];
      in_use_edges.erase(in_use_edges.begin() + static_cast<std::ptrdiff_t>(pick));
      const ModelEdge gone = *model[e];
      std::optional<RelationshipGraph::Removal> removal = g.remove_edge(e);
      ASSERT_TRUE(removal);
      ASSERT_EQ(label_of(removal->relationship), gone.label);
      ASSERT_EQ(removal->source_node, Index(gone.source));
      ASSERT_EQ(removal->target_node, Index(gone.target));
      std::erase(oldest, gone.label);
      std::erase(model_out[gone.source], gone.label);
      std::erase(model_in[gone.target], gone.label);
      model[e].reset();
      free_edges.push_back(e);
    }

    ASSERT_EQ(g.check_invariants(), std::nullopt) << "step " << step;
    ASSERT_EQ(g.edge_count(), in_use_edges.size());
    ASSERT_EQ(g.edge_slots(), model.size());
    ASSERT_EQ(g.node_count(), kSlots - freed.size());
    for (size_t e = 0; e < model.size(); ++e) {
      const RelationshipGraph::Edge& edge = g.edge(static_cast<Index>(e));
      if (!model[e]) {
        ASSERT_EQ(edge.source_node, RelationshipGraph::kEnd) << "step " << step;
        continue;
      }
      ASSERT_EQ(label_of(edge.relationship), model[e]->label) << "step " << step;
      ASSERT_EQ(edge.source_node, Index(model[e]->source));
      ASSERT_EQ(edge.target_node, Index(model[e]->target));
    }
    std::vector<std::string> listed_oldest;
    g.for_each_edge_oldest_first([&](Index, const RelationshipGraph::Edge& edge) {
      listed_oldest.push_back(label_of(edge.relationship));
    });
    ASSERT_EQ(listed_oldest, oldest) << "step " << step;
    for (int n = 0; n < kSlots; ++n) {
      const std::vector<std::string> out = outgoing(g, Index(n)), in = incoming(g, Index(n));
      ASSERT_EQ(out, model_out[n]) << "step " << step << " node " << n;
      ASSERT_EQ(in, model_in[n]) << "step " << step << " node " << n;
    }
  }
}

}  // namespace
}  // namespace quarndb
