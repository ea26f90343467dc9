/*
 * Checks how a list of weighted edges over numbered fragments becomes a graph with sorted edge
 * keys and compressed forward and reverse rows. The helpers number the fragments and wrap
 * hand-written edges as an edge-stage result, which `build_fragment_graph` then turns into rows.
 * Small graphs with known offsets pin down filtering, row layout, lookups and the conversion from
 * maps. Larger random graphs are compared with a plain stable sort, under different thread limits
 * and input orders, so that the order of repeated pairs is checked too. Nodes are numbered by
 * their position in the fragment list, and the expected offsets and targets rely on that.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "edges_test_support.h"
#include "graph/edge_stage_internal.h"
#include "graph/fragment_graph.h"
#include "graph/fragment_graph_internal.h"
#include "resource/cancel.h"
#include "resource/run_state.h"

using namespace quorvel;
using edges_test::fid;
using edges_test::frag;

namespace {

// An edge-stage result over the given fragments with the given edges.
EdgeStageResult stage(const std::vector<Fragment>& fs, std::vector<WeightedEdge> edges) {
  EdgeStageResult r;
  // Edges refer to fragments by number, so an edge's 0 means the first entry of `fs`.
  number_nodes(fs, r.nodes, r.node_index);
  r.edges = std::move(edges);
  // The counts are read from `r.edges` after the move, and they include edges that the graph build
  // will later drop.
  r.edges_before_cap = r.final_edges = r.edges.size();
  r.category_counts = {{r.edges.size(), EdgeCategory::Semantic, r.edges.size()}};
  return r;
}

// Takes source, target, weight, while the aggregate starts with the weight; a direct initializer
// in this argument order would mix them up.
WeightedEdge we(uint32_t s, uint32_t t, double w, EdgeCategory c = EdgeCategory::Semantic) {
  return {w, s, t, c, false};
}

// Copies the row's targets into a vector so that a test can compare them with a literal list.
std::vector<uint32_t> row(const CsrAdjacency& csr, uint32_t r) {
  auto t = csr.row_targets(r);
  return {t.begin(), t.end()};
}

}  // namespace

TEST(GraphFragmentGraph, DropsSelfLoopsAndUnusableWeights) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 1), frag("b.py", 1, 1), frag("c.py", 1, 1)};
  const double inf = std::numeric_limits<double>::infinity();
  // Of the six edges, five fail one condition each: a self-loop, then zero, negative, infinite and
  // NaN weights. Only 1 -> 0 survives, which gives one key and one target in each direction.
  const FragmentGraph g = build_fragment_graph(
      stage(fs, {we(0, 0, 0.5), we(0, 1, 0.0), we(0, 1, -1.0), we(1, 2, inf), we(2, 0, std::nan("")),
                 we(1, 0, 0.5, EdgeCategory::Document)}));
  ASSERT_EQ(g.edge_keys.size(), 1u);
  EXPECT_EQ(g.edge_keys[0], (EdgeKey{1, 0, EdgeCategory::Document}));
  EXPECT_EQ(g.adjacency->forward.targets.size(), 1u);
  EXPECT_EQ(g.adjacency->reverse.targets.size(), 1u);
  // The statistics are the stage's, not recounted.
  EXPECT_EQ(g.final_edges, 6u);
  EXPECT_TRUE(g.ready);
  EXPECT_EQ(g.nodes().size(), 3u);
  // The build fills the compressed rows and leaves the map form empty.
  EXPECT_TRUE(g.forward_map.empty());
}

// A live run builds the graph built without one; a stopped run leaves the
// nodes and no rows, and the graph is not ready.
TEST(GraphFragmentGraph, StoppedRunBuildsNoRows) {
  std::vector<Fragment> fs;
  std::vector<WeightedEdge> edges;
  for (uint32_t i = 0; i < 3000; ++i) {
    fs.push_back(frag("m" + std::to_string(i) + ".py", 1, 1));
    // Neither formula ever maps a node to itself modulo 3000, so no edge here is lost as a
    // self-loop. For i = 500 the targets are 3501 % 3000 = 501 and 6505 % 3000 = 505.
    edges.push_back(we(i, (i * 7 + 1) % 3000, 0.5));
    edges.push_back(we(i, (i * 13 + 5) % 3000, 0.25, EdgeCategory::Document));
  }
  for (const AdjacencyRows rows : {AdjacencyRows::ForwardAndReverse, AdjacencyRows::ForwardOnly}) {
    for (const bool cancelled : {false, true}) {
      SCOPED_TRACE(testing::Message() << "forward only " << (rows == AdjacencyRows::ForwardOnly) << ", cancelled "
                                      << cancelled);
      const RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
      // Cancelled before the build starts, so the outcome doesn't depend on timing; with unlimited
      // resources and no budget, the flag is the only stop this test sets.
      if (cancelled) run->cancel_flag()->cancel();
      const FragmentGraph g = build_fragment_graph(stage(fs, edges), rows, run.get());
      EXPECT_EQ(g.nodes().size(), fs.size());
      if (cancelled) {
        EXPECT_FALSE(g.ready);
        EXPECT_TRUE(g.edge_keys.empty());
        EXPECT_FALSE(g.adjacency.has_value());
        // A stopped build has no adjacency, so the comparisons below would dereference an empty
        // optional.
        continue;
      }
      const FragmentGraph whole = build_fragment_graph(stage(fs, edges), rows);
      EXPECT_TRUE(g.ready);
      EXPECT_EQ(g.edge_keys, whole.edge_keys);
      ASSERT_TRUE(g.adjacency.has_value());
      EXPECT_EQ(g.adjacency->forward.offsets, whole.adjacency->forward.offsets);
      EXPECT_EQ(g.adjacency->forward.targets, whole.adjacency->forward.targets);
      EXPECT_EQ(g.adjacency->reverse.targets, whole.adjacency->reverse.targets);
    }
  }
}

TEST(GraphFragmentGraph, ForwardAndReverseRows) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 1), frag("b.py", 1, 1), frag("c.py", 1, 1), frag("d.py", 1, 1)};
  // a -> b (0.5), c -> b (0.25), a -> c (0.1); d has no edges.
  const FragmentGraph g = build_fragment_graph(stage(fs, {we(0, 1, 0.5), we(0, 2, 0.1), we(2, 1, 0.25)}));
  const CsrAdjacency& fwd = g.adjacency->forward;
  const CsrAdjacency& rev = g.adjacency->reverse;
  // Row r spans offsets[r] to offsets[r + 1]: a has 0..2, b is empty at 2..2, c has 2..3 and d is
  // empty at 3..3. Four nodes therefore need five offsets.
  EXPECT_EQ(fwd.offsets, (std::vector<uint32_t>{0, 2, 2, 3, 3}));
  EXPECT_EQ(row(fwd, 0), (std::vector<uint32_t>{1, 2}));
  // A reverse row lists the sources that point at its node, in ascending number, with weights in
  // parallel: 0.5 from a, then 0.25 from c.
  EXPECT_EQ(row(rev, 1), (std::vector<uint32_t>{0, 2}));
  const auto w = rev.row_weights(1);
  EXPECT_EQ(std::vector<double>(w.begin(), w.end()), (std::vector<double>{0.5, 0.25}));
  EXPECT_DOUBLE_EQ(rev.row_weight_sums[1], 0.75);
  EXPECT_EQ(fwd.offsets[3], fwd.offsets[4]);
  EXPECT_EQ(fwd.row_weight_sums[3], 0.0);
  EXPECT_EQ(rev.row_weight_sums[3], 0.0);
  EXPECT_EQ(fwd.node_count, 4u);
  EXPECT_EQ(fwd.nodes(), g.nodes());
  EXPECT_EQ(rev.node_index().at(fid("c.py", 1, 1)), 2u);
}

TEST(GraphFragmentGraph, Lookups) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 1), frag("b.py", 1, 1), frag("c.py", 1, 1)};
  const FragmentGraph g = build_fragment_graph(stage(fs, {we(0, 1, 0.5, EdgeCategory::Config)}));
  const FragmentId a = fid("a.py", 1, 1), b = fid("b.py", 1, 1), c = fid("c.py", 1, 1);
  EXPECT_EQ(edge_category_between(g, a, b), EdgeCategory::Config);
  // Lookups follow the edge's direction: a -> b doesn't answer for b -> a.
  EXPECT_EQ(edge_category_between(g, b, a), std::nullopt);
  EXPECT_EQ(edge_category_between(g, a, c), std::nullopt);
  // An id that isn't a node gives no value, just like a missing edge between known nodes.
  EXPECT_EQ(edge_category_between(g, a, fid("x.py", 1, 1)), std::nullopt);
  EXPECT_EQ(edge_weight_between(g, a, b), 0.5);
  EXPECT_EQ(edge_weight_between(g, b, a), std::nullopt);
  EXPECT_EQ(edge_weight_between(g, fid("x.py", 1, 1), b), std::nullopt);

  const FragmentGraph empty;
  EXPECT_EQ(edge_weight_between(empty, a, b), std::nullopt);
  EXPECT_EQ(edge_category_between(empty, a, b), std::nullopt);
  const FragmentGraph no_edges = build_fragment_graph(EdgeStageResult{});
  EXPECT_EQ(edge_weight_between(no_edges, a, b), std::nullopt);
  // Even with no nodes the offsets keep their closing entry, so the vector holds a single 0.
  EXPECT_EQ(no_edges.adjacency->forward.offsets, (std::vector<uint32_t>{0}));
}

TEST(GraphFragmentGraph, BuildCsrFromMaps) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 1), frag("b.py", 1, 1), frag("c.py", 1, 1)};
  std::vector<FragmentId> nodes;
  FragmentIdIndex index;
  number_nodes(fs, nodes, index);
  AdjacencyMap map;
  map[fid("a.py", 1, 1)][fid("c.py", 1, 1)] = 0.3;
  map[fid("a.py", 1, 1)][fid("b.py", 1, 1)] = 0.2;
  map[fid("a.py", 1, 1)][fid("zzz.py", 1, 1)] = 0.9;  // not a node: left out
  map[fid("c.py", 1, 1)][fid("a.py", 1, 1)] = 0.4;
  const CsrAdjacency csr = build_csr(map, nodes, index);
  EXPECT_EQ(csr.offsets, (std::vector<uint32_t>{0, 2, 2, 3}));
  // Targets are ordered by node number, not by insertion: c went into a's map first, yet b (1)
  // precedes c (2).
  EXPECT_EQ(csr.targets, (std::vector<uint32_t>{1, 2, 0}));
  EXPECT_EQ(csr.weights, (std::vector<double>{0.2, 0.3, 0.4}));
  // 0.2 + 0.3; the 0.9 towards the unknown id adds nothing to the sum.
  EXPECT_DOUBLE_EQ(csr.row_weight_sums[0], 0.5);
  EXPECT_EQ(csr.node_count, 3u);
}

TEST(GraphFragmentGraph, EntriesWithEqualPairsKeepTheirOrder) {
  auto table = std::make_shared<NodeTable>();
  table->nodes = {fid("a", 1, 1), fid("b", 1, 1)};
  // Entries are row, target, weight. Row 0 moves ahead of row 1, while the two entries for 0 -> 1
  // stay separate and in input order, 0.7 before 0.2.
  const CsrAdjacency csr = csr_from_entries({{1, 0, 0.1}, {0, 1, 0.7}, {0, 1, 0.2}}, table);
  EXPECT_EQ(csr.offsets, (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(csr.weights, (std::vector<double>{0.7, 0.2, 0.1}));
}

// The graph's keys and adjacencies, sorted in parallel, against the stable
// sorts of the kept edges (`csr_from_entries` builds an adjacency that way):
// random edges in any order, with repeated pairs, self-loops and unusable
// weights, on one thread and on eight.
// Small enough to be grouped in one pass, and large enough to be grouped in
// parts.
class GraphFragmentGraphSizes : public testing::TestWithParam<std::pair<uint32_t, int>> {};

TEST_P(GraphFragmentGraphSizes, ParallelSortsGiveTheStableOrder) {
  const auto [nodes, count] = GetParam();
  std::vector<Fragment> fs;
  for (uint32_t i = 0; i < nodes; ++i) fs.push_back(frag("f" + std::to_string(i) + ".py", 1, 1));
  // A fixed seed gives the same edges on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::vector<WeightedEdge> edges;
  const double unusable[] = {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")};
  for (int k = 0; k < count; ++k) {
    const uint32_t s = rng() % nodes, t = rng() % nodes;
    // About one edge in fifty gets an unusable weight; the others lie between 1/997 and 1000/997,
    // so they are never zero.
    const double w = rng() % 50 == 0 ? unusable[rng() % 4] : static_cast<double>(rng() % 1000 + 1) / 997.0;
    edges.push_back(we(s, t, w, static_cast<EdgeCategory>(rng() % kEdgeCategoryCount)));
  }
  // The stable sorts.
  std::vector<EdgeKey> keys;
  std::vector<CsrEntry> forward, reverse;
  for (const WeightedEdge& e : edges) {
    // Must match the filter inside the graph build, or the expected rows would hold different
    // edges.
    if (e.source == e.target || !std::isfinite(e.weight) || !(e.weight > 0.0)) continue;
    keys.push_back({e.source, e.target, e.category});
    forward.push_back({e.source, e.target, e.weight});
    reverse.push_back({e.target, e.source, e.weight});
  }
  // The comparison leaves out the category, so keys of a repeated pair compare equal and must stay
  // in input order; an unstable sort could swap their categories.
  std::stable_sort(keys.begin(), keys.end(), [](const EdgeKey& a, const EdgeKey& b) {
    return a.source != b.source ? a.source < b.source : a.target < b.target;
  });
  // Built without edges, just to obtain a node table that both expected adjacencies can share.
  const FragmentGraph reference = build_fragment_graph(stage(fs, {}));
  const CsrAdjacency want_forward = csr_from_entries(forward, reference.node_table);
  const CsrAdjacency want_reverse = csr_from_entries(reverse, reference.node_table);
  auto same = [](const CsrAdjacency& got, const CsrAdjacency& want, const std::string& what) {
    EXPECT_EQ(got.offsets, want.offsets) << what;
    EXPECT_EQ(got.targets, want.targets) << what;
    EXPECT_EQ(got.weights, want.weights) << what;
    // Compared exactly, so a row summed in another order could fail here through rounding alone.
    EXPECT_EQ(got.row_weight_sums, want.row_weight_sums) << what;
  };
  // In random order, and grouped by source as the edge stage hands them
  // over (with repeated pairs and unusable weights still among them).
  std::vector<WeightedEdge> by_source = edges;
  // Stability keeps edges of one source in their earlier order, so repeated pairs keep theirs as
  // well and the same expected keys and rows serve both inputs.
  std::stable_sort(by_source.begin(), by_source.end(),
                   [](const WeightedEdge& a, const WeightedEdge& b) { return a.source < b.source; });
  for (int threads : {1, 8})
  for (const std::vector<WeightedEdge>* input : {&edges, &by_source}) {
    // The arena caps how many threads the build can use when it runs inside `execute`.
    tbb::task_arena arena(threads);
    const FragmentGraph graph = arena.execute([&] { return build_fragment_graph(stage(fs, *input)); });
    const std::string what =
        std::to_string(threads) + " threads" + (input == &edges ? "" : ", grouped by source");
    EXPECT_EQ(graph.edge_keys, keys) << what;
    ASSERT_TRUE(graph.adjacency.has_value());
    same(graph.adjacency->forward, want_forward, what + ", forward");
    same(graph.adjacency->reverse, want_reverse, what + ", reverse");
    // The forward rows alone: the same keys and rows, no row sums, and a
    // reverse adjacency without rows.
    const FragmentGraph forward_only = arena.execute(
        [&] { return build_fragment_graph(stage(fs, *input), AdjacencyRows::ForwardOnly); });
    EXPECT_EQ(forward_only.edge_keys, keys) << what;
    EXPECT_EQ(forward_only.adjacency->forward.offsets, want_forward.offsets) << what;
    EXPECT_EQ(forward_only.adjacency->forward.targets, want_forward.targets) << what;
    EXPECT_EQ(forward_only.adjacency->forward.weights, want_forward.weights) << what;
    EXPECT_TRUE(forward_only.adjacency->forward.row_weight_sums.empty()) << what;
    EXPECT_EQ(forward_only.adjacency->reverse.node_count, 0u) << what;
    EXPECT_EQ(forward_only.adjacency->reverse.offsets, std::vector<uint32_t>{0}) << what;
    EXPECT_TRUE(forward_only.adjacency->reverse.targets.empty()) << what;
    EXPECT_EQ(forward_only.nodes(), graph.nodes()) << what;
  }
}

// Both sizes average about 133 edges per node. The first draws 40000 edges from 300 * 300 = 90000
// possible pairs, so repeated pairs are plentiful.
INSTANTIATE_TEST_SUITE_P(Edges, GraphFragmentGraphSizes,
                         testing::Values(std::make_pair(300u, 40000), std::make_pair(3000u, 400000)));
