#include "core/relationship_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quarndb {
namespace {

using Index = RelationshipGraph::Index;

// edge_to names an edge by its relationship's source and target; tests give every edge of a
// fixture a distinct pair so that lists can be compared as lists of names.
QuarnRelationship edge_to(const std::string& source, const std::string& target) {
  return QuarnRelationship::create(source, target, RelationshipType::Semantic, 0.5f);
}

std::string name(const RelationshipGraph::Edge& edge) {
  return edge.relationship.source_id + ">" + edge.relationship.target_id;
}

std::vector<std::string> outgoing(const RelationshipGraph& g, Index n) {
  std::vector<std::string> out;
  g.for_each_outgoing(n, [&](Index, const RelationshipGraph::Edge& e) { out.push_back(name(e)); });
  return out;
}

std::vector<std::string> incoming(const RelationshipGraph& g, Index n) {
  std::vector<std::string> out;
  g.for_each_incoming(n, [&](Index, const RelationshipGraph::Edge& e) { out.push_back(name(e)); });
  return out;
}

std::vector<std::string> positions(const RelationshipGraph& g) {
  std::vector<std::string> out;
  for (uint64_t e = 0; e < g.edge_count(); ++e) out.push_back(name(g.edge(static_cast<Index>(e))));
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
  EXPECT_EQ(positions(g), (Names{"a>b", "a>c", "b>c", "c>a"}));
  EXPECT_EQ(outgoing(g, a), (Names{"a>c", "a>b"}));
  EXPECT_EQ(incoming(g, c), (Names{"b>c", "a>c"}));
  EXPECT_EQ(incoming(g, a), (Names{"c>a"}));
  EXPECT_EQ(outgoing(g, c), (Names{"c>a"}));
}

TEST_F(SmallGraph, RemovingMovesTheLastEdgeAndKeepsEveryListInOrder) {
  // Removing a>b (position 0) moves c>a from position 3 into position 0.
  std::optional<RelationshipGraph::Removal> removal = g.remove_edge(0);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->relationship.target_id, "b");
  EXPECT_EQ(removal->moved_from, Index{3});
  EXPECT_EQ(positions(g), (Names{"c>a", "a>c", "b>c"}));
  EXPECT_EQ(outgoing(g, a), (Names{"a>c"}));
  EXPECT_EQ(incoming(g, b), Names{});
  EXPECT_EQ(outgoing(g, c), (Names{"c>a"}));
  EXPECT_EQ(incoming(g, a), (Names{"c>a"}));
  EXPECT_EQ(g.check_invariants(), std::nullopt);

  // Removing the edge in the last position moves nothing.
  removal = g.remove_edge(2);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->moved_from, std::nullopt);
  EXPECT_EQ(positions(g), (Names{"c>a", "a>c"}));
  EXPECT_EQ(incoming(g, c), (Names{"a>c"}));
  EXPECT_EQ(g.check_invariants(), std::nullopt);

  EXPECT_EQ(g.remove_edge(2), std::nullopt);
  EXPECT_EQ(g.node_count(), 3u);  // nodes stay when their edges go
}

TEST(RelationshipGraph, MovedEdgeKeepsItsPlaceInTheMiddleOfBothLists) {
  RelationshipGraph g;
  std::map<std::string, Index> node;
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) node[id] = *g.add_node(id);
  auto add = [&](const std::string& s, const std::string& t) {
    ASSERT_TRUE(g.add_edge(node[s], node[t], edge_to(s, t)));
  };
  // a>c is older than a>b and d>c and newer than a>e and e>c, so it sits in the middle of a's
  // outgoing and c's incoming list.
  add("h", "i");
  add("a", "e");
  add("e", "c");
  add("f", "g");
  add("g", "f");
  add("a", "c");
  add("a", "b");
  add("d", "c");
  ASSERT_TRUE(g.remove_edge(3));  // f>g; d>c moves into 3
  ASSERT_TRUE(g.remove_edge(4));  // g>f; a>b moves into 4
  EXPECT_EQ(positions(g), (Names{"h>i", "a>e", "e>c", "d>c", "a>b", "a>c"}));

  ASSERT_EQ(g.remove_edge(0)->moved_from, Index{5});  // h>i; a>c moves into 0
  EXPECT_EQ(positions(g), (Names{"a>c", "a>e", "e>c", "d>c", "a>b"}));
  EXPECT_EQ(outgoing(g, node["a"]), (Names{"a>b", "a>c", "a>e"}));
  EXPECT_EQ(incoming(g, node["c"]), (Names{"d>c", "a>c", "e>c"}));
  EXPECT_EQ(g.check_invariants(), std::nullopt);

  // The moved edge is reachable at its new position: removing it there unlinks it from both lists.
  ASSERT_TRUE(g.remove_edge(0));
  EXPECT_EQ(outgoing(g, node["a"]), (Names{"a>b", "a>e"}));
  EXPECT_EQ(incoming(g, node["c"]), (Names{"d>c", "e>c"}));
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

  // A freed position can be used again.
  ASSERT_TRUE(g.remove_edge(0));
  EXPECT_TRUE(g.add_edge(0, 1, edge_to("a", "b")));
  EXPECT_EQ(g.check_invariants(), std::nullopt);

  EXPECT_EQ(g.add_edge(0, 2, edge_to("a", "x")).error().kind(), CoreError::Kind::Internal);
}

// Random adds and removals (self-loops and repeated pairs included: the graph itself allows them)
// checked after every step against a model that keeps each list as a plain vector.
TEST(RelationshipGraph, RandomAddsAndRemovalsMatchAModel) {
  constexpr int kNodes = 7;
  constexpr int kSteps = 4000;
  std::mt19937 rng(20240611);
  RelationshipGraph g;
  for (int i = 0; i < kNodes; ++i) ASSERT_EQ(*g.add_node("n" + std::to_string(i)), Index(i));

  struct ModelEdge {
    std::string label;
    int source;
    int target;
  };
  std::vector<ModelEdge> model;                                               // in position order
  std::vector<std::vector<std::string>> model_out(kNodes), model_in(kNodes);  // newest first
  int next_label = 0;

  for (int step = 0; step < kSteps; ++step) {
    const bool add = model.empty() || rng() % 100 < 55;
    if (add) {
      const int s = static_cast<int>(rng() % kNodes);
      const int t = static_cast<int>(rng() % kNodes);
      const std::string label = std::to_string(next_label++);
      // The label rides in the relationship's source_id so that lists can be compared by label.
      ASSERT_EQ(*g.add_edge(Index(s), Index(t), edge_to(label, "")), model.size());
      model.push_back({label, s, t});
      model_out[s].insert(model_out[s].begin(), label);
      model_in[t].insert(model_in[t].begin(), label);
    } else {
      const auto e = static_cast<Index>(rng() % model.size());
      const ModelEdge gone = model[e];
      std::optional<RelationshipGraph::Removal> removal = g.remove_edge(e);
      ASSERT_TRUE(removal);
      ASSERT_EQ(removal->relationship.source_id, gone.label);
      std::erase(model_out[gone.source], gone.label);
      std::erase(model_in[gone.target], gone.label);
      if (e + 1u != model.size()) {
        ASSERT_EQ(removal->moved_from, Index(model.size() - 1));
        model[e] = model.back();
      } else {
        ASSERT_EQ(removal->moved_from, std::nullopt);
      }
      model.pop_back();
    }

    ASSERT_EQ(g.check_invariants(), std::nullopt) << "step " << step;
    ASSERT_EQ(g.edge_count(), model.size());
    for (size_t e = 0; e < model.size(); ++e) {
      const RelationshipGraph::Edge& edge = g.edge(static_cast<Index>(e));
      ASSERT_EQ(edge.relationship.source_id, model[e].label) << "step " << step;
      ASSERT_EQ(edge.source_node, Index(model[e].source));
      ASSERT_EQ(edge.target_node, Index(model[e].target));
    }
    for (int n = 0; n < kNodes; ++n) {
      std::vector<std::string> out, in;
      g.for_each_outgoing(Index(n), [&](Index, const RelationshipGraph::Edge& edge) {
        out.push_back(edge.relationship.source_id);
      });
      g.for_each_incoming(Index(n), [&](Index, const RelationshipGraph::Edge& edge) {
        in.push_back(edge.relationship.source_id);
      });
      ASSERT_EQ(out, model_out[n]) << "step " << step << " node " << n;
      ASSERT_EQ(in, model_in[n]) << "step " << step << " node " << n;
    }
  }
}

}  // namespace
}  // namespace quarndb
