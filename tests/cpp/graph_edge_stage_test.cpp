#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "core_test_env.h"
#include "edges/mod.h"
#include "edges_test_support.h"
#include "graph/by_source.h"
#include "graph/edge_stage.h"
#include "graph/edge_stage_internal.h"
#include "resource/cancel.h"

using namespace quorvel;
using edges_test::fid;
using edges_test::FakeBuilder;
using edges_test::FixedEdge;
using edges_test::fixed_builder;
using edges_test::frag;
using testing_env::ScopedEnv;

namespace {

RunPtr unlimited_run() { return RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget); }

RunPtr run_with_edge_budget(uint64_t max_contributions) {
  ResourceLimits l = ResourceLimits::unlimited();
  l.max_edge_contributions = max_contributions;
  return RunState::create(l, RunState::kNoBudget);
}

template <class... P>
std::vector<BuilderPair> pairs(P&&... p) {
  std::vector<BuilderPair> out;
  (out.push_back(std::forward<P>(p)), ...);
  return out;
}

const WeightedEdge* find_edge(const EdgeStageResult& r, const FragmentId& s, const FragmentId& t) {
  const uint32_t si = r.node_index.at(s), ti = r.node_index.at(t);
  for (const auto& e : r.edges)
    if (e.source == si && e.target == ti) return &e;
  return nullptr;
}

const CategoryCount* count_of(const EdgeStageResult& r, EdgeCategory c) {
  for (const auto& row : r.category_counts)
    if (row.category == c) return &row;
  return nullptr;
}

// Fragments f0.py .. f{n-1}.py, one each.
std::vector<Fragment> numbered(int n, std::string_view ext = ".py") {
  std::vector<Fragment> fs;
  for (int i = 0; i < n; ++i) fs.push_back(frag("f" + std::to_string(i) + std::string(ext), 1, 1));
  return fs;
}

}  // namespace

TEST(GraphEdgeStage, MaxEdgesPerNodeReader) {
  const struct {
    std::optional<std::string> value;
    uint64_t want;
  } cases[] = {{std::nullopt, 64}, {"0", 64},  {"-3", 64},  {" 10", 64}, {"", 64},
               {"1234567890123456789012345", 64}, {"10", 10}, {"+10", 10}};
  for (const auto& c : cases) {
    ScopedEnv env("QUORVEL_MAX_EDGES_PER_NODE", c.value);
    EXPECT_EQ(max_edges_per_node(), c.want) << (c.value ? *c.value : "<unset>");
  }
}

TEST(GraphEdgeStage, NodesAreSortedAndDistinct) {
  const std::vector<Fragment> fs = {frag("b.py", 1, 2), frag("a.py", 5, 9), frag("a.py", 1, 9), frag("b.py", 1, 2)};
  const EdgeStageResult r = build_graph_edges({}, fs, std::nullopt, unlimited_run());
  EXPECT_EQ(r.nodes, (std::vector<FragmentId>{fid("a.py", 1, 9), fid("a.py", 5, 9), fid("b.py", 1, 2)}));
  EXPECT_EQ(r.node_index.at(fid("b.py", 1, 2)), 2u);
  EXPECT_TRUE(r.edges.empty());
  EXPECT_TRUE(r.category_counts.empty());
  EXPECT_EQ(r.edges_before_cap, 0u);
  EXPECT_EQ(r.nodes_capped, 0u);
}

TEST(GraphEdgeStage, NoFragmentsStillRunsEveryBuilder) {
  std::atomic<int> runs{0};
  auto counting = [&](std::span<const Fragment>) {
    ++runs;
    EdgeMap m;
    add_edge_keep_max(m, fid("a.py", 1, 1), fid("b.py", 1, 1), 0.5);
    return m;
  };
  const RunPtr run = unlimited_run();
  const EdgeStageResult r =
      build_graph_edges(pairs(BuilderPair{"semantic", std::make_unique<FakeBuilder>("a", std::nullopt, false, counting)},
                              BuilderPair{"document", std::make_unique<FakeBuilder>("b", std::nullopt, false, counting)}),
                        {}, std::nullopt, run);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(r.nodes.empty());
  EXPECT_TRUE(r.edges.empty());
  // Entries count against the budget even when they are dropped.
  EXPECT_EQ(run->edge_contributions(), 2u);
  ASSERT_EQ(r.category_counts.size(), 2u);
  EXPECT_EQ(r.category_counts[0].category, EdgeCategory::Document);
  EXPECT_EQ(r.category_counts[0].emitted, 0u);
}

TEST(GraphEdgeStage, FirstBuilderDecidesThePairsCategory) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 1), frag("b.py", 1, 1)};
  const FragmentId a = fid("a.py", 1, 1), b = fid("b.py", 1, 1);
  const EdgeStageResult r = build_graph_edges(
      pairs(fixed_builder("semantic", {{a, b, 0.6}}), fixed_builder("structural", {{a, b, 0.5}, {b, a, 0.5}})), fs,
      std::nullopt, unlimited_run());
  ASSERT_EQ(r.edges.size(), 2u);
  EXPECT_EQ(find_edge(r, a, b)->category, EdgeCategory::Semantic);
  EXPECT_EQ(find_edge(r, b, a)->category, EdgeCategory::Structural);
  const CategoryCount* sem = count_of(r, EdgeCategory::Semantic);
  const CategoryCount* str = count_of(r, EdgeCategory::Structural);
  ASSERT_TRUE(sem && str);
  EXPECT_EQ(sem->emitted, 1u);
  EXPECT_EQ(sem->distinct, 1u);
  EXPECT_EQ(str->emitted, 2u);
  EXPECT_EQ(str->distinct, 1u);
  // Rows are ordered by category text.
  EXPECT_EQ(r.category_counts[0].category, EdgeCategory::Semantic);
  EXPECT_EQ(r.category_counts[1].category, EdgeCategory::Structural);
  // A builder's own category overrides its group's.
  const EdgeStageResult own = build_graph_edges(pairs(fixed_builder("structural", {{a, b, 0.5}}, false, "test_edge")),
                                                fs, std::nullopt, unlimited_run());
  EXPECT_EQ(own.edges.at(0).category, EdgeCategory::TestEdge);
}

TEST(GraphEdgeStage, EdgesToUnknownFragmentsAreDropped) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 1), frag("b.py", 1, 1)};
  const EdgeStageResult r = build_graph_edges(
      pairs(fixed_builder("semantic", {{fid("a.py", 1, 1), fid("b.py", 1, 1), 0.6},
                                       {fid("a.py", 1, 1), fid("zzz.py", 1, 1), 0.6}})),
      fs, std::nullopt, unlimited_run());
  EXPECT_EQ(r.edges.size(), 1u);
  EXPECT_EQ(r.category_counts.at(0).emitted, 1u);
}

// A builder's map keys the fragments by node number when made on the thread
// that runs the builder; a map made on another thread numbers its ids
// itself. Both hand over the same edges, with ids that are no node dropped
// and ids given as the fragments' own members or as copies alike.
TEST(GraphEdgeStage, MapsWithAndWithoutTheNodeNumberingGiveTheSameEdges) {
  const std::vector<Fragment> fs = {frag("c.py", 1, 1), frag("a.py", 1, 1), frag("b.py", 1, 1)};
  auto fill = [](std::span<const Fragment> given, EdgeMap& map) {
    map.offer(given[0].id, given[1].id, 0.5);                // the fragments' own ids
    map.offer(fid("b.py", 1, 1), given[0].id, 0.25);          // a copy
    map.offer(given[1].id, fid("zzz.py", 1, 1), 0.75);        // no node
    map.offer(fid("zzz.py", 1, 1), fid("a.py", 1, 1), 0.75);  // no node
    map.offer(fid("a.py", 1, 1), fid("b.py", 1, 1), 0.125);
  };
  auto on_worker = [&](std::span<const Fragment> given) {
    EdgeMap map;
    EXPECT_NE(map.numbering(), nullptr);
    fill(given, map);
    return map;
  };
  auto elsewhere = [&](std::span<const Fragment> given) {
    EdgeMap map;
    std::thread([&] { map = EdgeMap(); }).join();
    EXPECT_EQ(map.numbering(), nullptr);
    fill(given, map);
    return map;
  };
  std::vector<std::vector<IndexedEdge>> lists[2];
  int k = 0;
  for (const auto& fn : {FakeBuilder::BuildFn(on_worker), FakeBuilder::BuildFn(elsewhere)}) {
    std::vector<BuilderPair> ps;
    ps.push_back({"semantic", std::make_unique<FakeBuilder>("fake", std::nullopt, false, fn)});
    std::vector<FragmentId> nodes;
    FragmentIdIndex index;
    number_nodes(fs, nodes, index);
    lists[k++] = run_edge_builders(ps, fs, std::nullopt, nodes, index, unlimited_run());
  }
  auto as_tuples = [](const std::vector<IndexedEdge>& edges) {
    std::vector<std::tuple<uint32_t, uint32_t, double>> out;
    for (const IndexedEdge& e : edges) out.emplace_back(e.source, e.target, e.weight);
    return out;
  };
  // Nodes: a.py 0, b.py 1, c.py 2.
  const std::vector<std::tuple<uint32_t, uint32_t, double>> want = {{2, 0, 0.5}, {1, 2, 0.25}, {0, 1, 0.125}};
  EXPECT_EQ(as_tuples(lists[0].at(0)), want);
  EXPECT_EQ(as_tuples(lists[1].at(0)), want);
}

TEST(GraphEdgeStage, CancelledRunSkipsEveryBuilder) {
  const RunPtr run = unlimited_run();
  run->cancel_flag()->cancel();
  const std::vector<Fragment> fs = {frag("a.py", 1, 1), frag("b.py", 1, 1)};
  std::atomic<int> runs{0};
  auto counting = [&](std::span<const Fragment>) {
    ++runs;
    return EdgeMap();
  };
  const EdgeStageResult r = build_graph_edges(
      pairs(BuilderPair{"semantic", std::make_unique<FakeBuilder>("a", std::nullopt, false, counting)},
            fixed_builder("config", {{fid("a.py", 1, 1), fid("b.py", 1, 1), 0.6}})),
      fs, std::nullopt, run);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(r.edges.empty());
  ASSERT_EQ(r.category_counts.size(), 2u);
  for (const auto& row : r.category_counts) {
    EXPECT_EQ(row.emitted, 0u);
    EXPECT_EQ(row.distinct, 0u);
  }
  EXPECT_TRUE(run->has_reason(LimitReason::Cancelled));
  EXPECT_TRUE(run->is_expired());
}

TEST(GraphEdgeStage, ExpiredDeadlineSkipsBuilders) {
  ResourceLimits l = ResourceLimits::unlimited();
  l.max_wall_secs = 0;
  const RunPtr run = RunState::create(l, RunState::kNoBudget);
  const std::vector<Fragment> fs = {frag("a.py", 1, 1), frag("b.py", 1, 1)};
  const EdgeStageResult r = build_graph_edges(
      pairs(fixed_builder("semantic", {{fid("a.py", 1, 1), fid("b.py", 1, 1), 0.6}})), fs, std::nullopt, run);
  EXPECT_TRUE(r.edges.empty());
  EXPECT_TRUE(run->has_reason(LimitReason::Deadline));
}

TEST(GraphEdgeStage, TraceLines) {
  ScopedEnv env("QUORVEL_TRACE_BUILDERS", "");
  const std::vector<Fragment> fs = {frag("a.py", 1, 1), frag("b.py", 1, 1)};
  const FragmentId a = fid("a.py", 1, 1), b = fid("b.py", 1, 1);
  ::testing::internal::CaptureStderr();
  (void)build_graph_edges(pairs(fixed_builder("semantic", {{a, b, 0.6}, {b, a, 0.2}}), fixed_builder("history", {})),
                          fs, std::nullopt, unlimited_run());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("builder semantic[0]: 0.0s, 2 edges\n"), std::string::npos) << err;
  EXPECT_NE(err.find("builder history[1]: 0.0s, 0 edges\n"), std::string::npos) << err;

  ScopedEnv off("QUORVEL_TRACE_BUILDERS", std::nullopt);
  ::testing::internal::CaptureStderr();
  (void)build_graph_edges(pairs(fixed_builder("semantic", {{a, b, 0.6}})), fs, std::nullopt, unlimited_run());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(GraphEdgeStage, EdgeBudget) {
  const std::vector<Fragment> fs = numbered(12);
  auto ten_edges = [&] {
    std::vector<FixedEdge> edges;
    for (int i = 1; i <= 10; ++i) edges.push_back({fs[0].id, fs[i].id, 0.5});
    return edges;
  };
  // One worker thread: whichever builder starts second does so after the
  // first passed the budget and is skipped; the first keeps its edges.
  tbb::task_arena one(1);
  one.execute([&] {
    const RunPtr run = run_with_edge_budget(5);
    const EdgeStageResult r = build_graph_edges(
        pairs(fixed_builder("semantic", ten_edges()), fixed_builder("config", ten_edges())), fs, std::nullopt, run);
    EXPECT_EQ(r.edges_before_cap, 10u);
    EXPECT_EQ(count_of(r, EdgeCategory::Config)->emitted + count_of(r, EdgeCategory::Semantic)->emitted, 10u);
    EXPECT_EQ(run->edge_contributions(), 10u);
    EXPECT_TRUE(run->has_reason(LimitReason::EdgeContributionLimit));
    EXPECT_FALSE(run->is_expired());
  });
}

TEST(GraphEdgeStage, OnlyUnreportedContributionsAreAdded) {
  const std::vector<Fragment> fs = numbered(11);
  auto reporting = [&](std::span<const Fragment>) {
    EdgeMap m;
    for (int i = 1; i <= 4; ++i) add_edge_keep_max(m, fs[0].id, fs[i].id, 0.5);
    EXPECT_FALSE(run_should_stop_at(0, 1, 4));
    add_thread_reported_contributions(4);
    for (int i = 5; i <= 10; ++i) add_edge_keep_max(m, fs[0].id, fs[i].id, 0.5);
    return m;
  };
  const RunPtr run = unlimited_run();
  (void)build_graph_edges(pairs(BuilderPair{"semantic", std::make_unique<FakeBuilder>("r", std::nullopt, false, reporting)}),
                          fs, std::nullopt, run);
  EXPECT_EQ(run->edge_contributions(), 10u);
  EXPECT_EQ(thread_reported_contributions(), 0u);
}

// Builders that report during the build and then run nested parallel work:
// every builder's contributions are counted exactly once, whatever the pool
// does while a builder waits for its nested tasks. A race test: a miscount
// shows only when the pool steals work at the wrong moment, hence 5 rounds.
TEST(GraphEdgeStage, NestedParallelWorkKeepsContributionCountsExact) {
  const std::vector<Fragment> fs = numbered(40);
  auto nested = [&](std::span<const Fragment>) {
    EdgeMap m;
    for (int i = 1; i < 40; ++i) add_edge_keep_max(m, fs[0].id, fs[i].id, 0.5);
    run_should_stop_at(0, 1, m.size());
    add_thread_reported_contributions(m.size());
    std::atomic<uint64_t> sink{0};
    tbb::parallel_for(0, 2000, [&](int i) {
      uint64_t x = static_cast<uint64_t>(i);
      for (int k = 0; k < 200; ++k) x = x * 6364136223846793005ULL + 1;
      sink += x & 1;
    });
    return m;
  };
  for (int round = 0; round < 5; ++round) {
    std::vector<BuilderPair> ps;
    for (int b = 0; b < 24; ++b)
      ps.push_back({"semantic", std::make_unique<FakeBuilder>("n", std::nullopt, false, nested)});
    const RunPtr run = unlimited_run();
    tbb::task_arena four(4);
    four.execute([&] { (void)build_graph_edges(std::move(ps), fs, std::nullopt, run); });
    EXPECT_EQ(run->edge_contributions(), 24u * 39u);
  }
}

TEST(GraphEdgeStage, InDegreePercentile) {
  auto p95_of = [](int n) {
    std::vector<uint32_t> d(static_cast<size_t>(n) + 3, 0);  // zeros do not count
    for (int i = 0; i < n; ++i) d[static_cast<size_t>(i)] = static_cast<uint32_t>(i + 1);
    return in_degree_p95(d);
  };
  EXPECT_EQ(in_degree_p95(std::vector<uint32_t>{}), 0.0);
  EXPECT_EQ(in_degree_p95(std::vector<uint32_t>{0, 0}), 0.0);
  EXPECT_EQ(p95_of(10), 10.0);
  EXPECT_EQ(p95_of(20), 19.0);
  EXPECT_EQ(p95_of(100), 95.0);
  EXPECT_EQ(p95_of(101), 96.0);
  EXPECT_EQ(p95_of(1), 1.0);
}

TEST(GraphEdgeStage, SemanticFanOutDampening) {
  // Source s links to fragments of 4 files (halved), source t to 3 fragments
  // of 2 files (kept).
  std::vector<Fragment> fs = {frag("s.py", 1, 1), frag("t.py", 1, 1)};
  for (const char* p : {"a.py", "b.py", "c.py", "d.py"}) fs.push_back(frag(p, 1, 1));
  fs.push_back(frag("a.py", 2, 2));
  const FragmentId s = fid("s.py", 1, 1), t = fid("t.py", 1, 1);
  const EdgeStageResult r = build_graph_edges(
      pairs(fixed_builder("semantic", {{s, fid("a.py", 1, 1), 0.8},
                                       {s, fid("b.py", 1, 1), 0.8},
                                       {s, fid("c.py", 1, 1), 0.8},
                                       {s, fid("d.py", 1, 1), 0.8},
                                       {t, fid("a.py", 1, 1), 0.8},
                                       {t, fid("a.py", 2, 2), 0.8},
                                       {t, fid("b.py", 1, 1), 0.8}})),
      fs, std::nullopt, unlimited_run());
  EXPECT_DOUBLE_EQ(find_edge(r, s, fid("d.py", 1, 1))->weight, 0.4);
  EXPECT_DOUBLE_EQ(find_edge(r, t, fid("a.py", 2, 2))->weight, 0.8);
  EXPECT_TRUE(find_edge(r, s, fid("d.py", 1, 1))->strong);
}

TEST(GraphEdgeStage, HubDampeningByCategory) {
  // 30 nodes with in-degree 1 and a hub with in-degree 7: p95 is 1.
  std::vector<Fragment> fs = numbered(40);
  fs.push_back(frag("hub.md", 1, 1, "x", FragmentKind::Section));
  const FragmentId hub = fid("hub.md", 1, 1);
  std::vector<FixedEdge> doc, tests, other;
  for (int i = 0; i < 30; ++i) other.push_back({fs[static_cast<size_t>(i)].id, fs[static_cast<size_t>(i + 1)].id, 0.1});
  for (int i = 31; i < 36; ++i) doc.push_back({fs[static_cast<size_t>(i)].id, hub, 0.5});
  for (int i = 36; i < 38; ++i) tests.push_back({fs[static_cast<size_t>(i)].id, hub, 0.5});
  const EdgeStageResult r =
      build_graph_edges(pairs(fixed_builder("similarity", other), fixed_builder("document", doc),
                              fixed_builder("structural", tests, false, "test_edge")),
                        fs, std::nullopt, unlimited_run());
  EXPECT_NEAR(find_edge(r, fs[31].id, hub)->weight, 0.5 / std::log1p(7.0), 1e-12);
  EXPECT_DOUBLE_EQ(find_edge(r, fs[36].id, hub)->weight, 0.5);
  EXPECT_FALSE(find_edge(r, fs[31].id, hub)->strong);  // document builders never make strong edges
  EXPECT_TRUE(find_edge(r, fs[36].id, hub)->strong);
  // Edges into in-degree-1 nodes are not above p95: unchanged.
  EXPECT_DOUBLE_EQ(find_edge(r, fs[0].id, fs[1].id)->weight, 0.1);
}

TEST(GraphEdgeStage, WeightedCopiesMerge) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 1), frag("b.yaml", 1, 1)};
  const FragmentId a = fid("a.py", 1, 1), b = fid("b.yaml", 1, 1);
  const EdgeStageResult r = build_graph_edges(
      pairs(fixed_builder("semantic", {{a, b, 0.2}}), fixed_builder("config", {{a, b, 0.5}})), fs, std::nullopt,
      unlimited_run());
  ASSERT_EQ(r.edges.size(), 1u);
  EXPECT_EQ(r.edges[0].category, EdgeCategory::Semantic);
  EXPECT_DOUBLE_EQ(r.edges[0].weight, 0.5);
  EXPECT_TRUE(r.edges[0].strong);
}

TEST(GraphEdgeStage, PerNodeCap) {
  std::vector<Fragment> fs = numbered(71);
  std::vector<FixedEdge> edges;
  for (int i = 1; i <= 70; ++i) edges.push_back({fs[0].id, fs[static_cast<size_t>(i)].id, 0.01 * i});
  const RunPtr run = unlimited_run();
  const EdgeStageResult r =
      build_graph_edges(pairs(fixed_builder("document", edges)), fs, std::nullopt, run);
  EXPECT_EQ(r.edges.size(), 64u);
  EXPECT_EQ(r.edges_before_cap, 70u);
  EXPECT_EQ(r.edges_dropped_by_cap, 6u);
  EXPECT_EQ(r.nodes_capped, 1u);
  EXPECT_TRUE(r.capped_nodes.count(fs[0].id));
  EXPECT_EQ(r.max_out_edges_per_node, 64u);
  EXPECT_EQ(run->counters_snapshot().final_edges, 64u);
  // The heaviest edges stay, in weight order.
  EXPECT_DOUBLE_EQ(r.edges.front().weight, 0.70);
  EXPECT_DOUBLE_EQ(r.edges.back().weight, 0.07);
}

TEST(GraphEdgeStage, EqualWeightsAtTheCapKeepTheLowerTarget) {
  ScopedEnv env("QUORVEL_MAX_EDGES_PER_NODE", "1");
  const std::vector<Fragment> fs = {frag("a.py", 1, 1), frag("b.py", 1, 1), frag("c.py", 1, 1)};
  for (bool one_builder : {true, false}) {
    std::vector<BuilderPair> ps;
    if (one_builder) {
      ps.push_back(fixed_builder("document", {{fs[0].id, fs[2].id, 0.5}, {fs[0].id, fs[1].id, 0.5}}));
    } else {
      ps.push_back(fixed_builder("document", {{fs[0].id, fs[2].id, 0.5}}));
      ps.push_back(fixed_builder("history", {{fs[0].id, fs[1].id, 0.5}}));
    }
    const EdgeStageResult r = build_graph_edges(std::move(ps), fs, std::nullopt, unlimited_run());
    ASSERT_EQ(r.edges.size(), 1u);
    EXPECT_EQ(r.edges[0].target, 1u);
    EXPECT_EQ(r.max_out_edges_per_node, 1u);
  }
}

TEST(GraphEdgeStage, FallbackEdgesOnlyWhereNoSemanticBuilderLinked) {
  // a.py and b.py are linked by a semantic builder; c.py and d.py are not.
  std::vector<Fragment> fs = {frag("a.py", 1, 1), frag("b.py", 1, 1), frag("conf.yaml", 1, 1, "k: v", FragmentKind::Chunk),
                              frag("c.py", 1, 3), frag("d.py", 1, 3), frag("e.py", 1, 3, "x", FragmentKind::Chunk),
                              frag("script", 1, 2, "#!/usr/bin/env python3\nx", FragmentKind::Chunk)};
  auto id = [&](size_t i) { return fs[i].id; };
  auto tags = fixed_builder("semantic",
                            {{id(0), id(1), 0.3},    // both covered: removed
                             {id(0), id(2), 0.3},    // to a yaml file: kept
                             {id(3), id(4), 0.3},    // python, both structured: removed
                             {id(3), id(5), 0.3},    // python, e.py only chunks: kept
                             {id(3), id(6), 0.3}},   // extensionless python script, only chunks: kept
                            true);
  const EdgeStageResult r = build_graph_edges(
      pairs(fixed_builder("semantic", {{id(0), id(1), 0.7}}), std::move(tags)), fs, std::nullopt, unlimited_run());
  EXPECT_EQ(find_edge(r, id(0), id(1))->weight, 0.7);
  EXPECT_NE(find_edge(r, id(0), id(2)), nullptr);
  EXPECT_EQ(find_edge(r, id(3), id(4)), nullptr);
  EXPECT_NE(find_edge(r, id(3), id(5)), nullptr);
  EXPECT_NE(find_edge(r, id(3), id(6)), nullptr);
  // Emitted counts are taken after the filter.
  EXPECT_EQ(count_of(r, EdgeCategory::Semantic)->emitted, 1u + 3u);

  // Without any semantic edge, no key is covered and the tags edges all stay.
  const EdgeStageResult alone = build_graph_edges(
      pairs(fixed_builder("semantic", {{id(3), id(4), 0.3}}, true)), fs, std::nullopt, unlimited_run());
  EXPECT_EQ(alone.edges.size(), 1u);
}

// A run stopped while its builders run keeps no fallback edges: the filter
// that tells which of them other edges make redundant reads every fragment.
TEST(GraphEdgeStage, AStoppedRunKeepsNoFallbackEdges) {
  const std::vector<Fragment> fs = {frag("c.py", 1, 3), frag("e.py", 1, 3, "x", FragmentKind::Chunk)};
  auto fallback = [&](const std::shared_ptr<CancelFlag>& stop) {
    auto fn = [&fs, stop](std::span<const Fragment>) {
      if (stop) stop->cancel();
      EdgeMap map;
      add_edge_keep_max(map, fs[0].id, fs[1].id, 0.3);
      return map;
    };
    return BuilderPair{"semantic", std::make_unique<FakeBuilder>("tags", std::nullopt, true, fn)};
  };
  const EdgeStageResult live = build_graph_edges(pairs(fallback(nullptr)), fs, std::nullopt, unlimited_run());
  EXPECT_NE(find_edge(live, fs[0].id, fs[1].id), nullptr);

  auto token = std::make_shared<CancelFlag>();
  RunPtr run;
  {
    CancelTokenScope scope(token);
    run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  }
  const EdgeStageResult stopped = build_graph_edges(pairs(fallback(token)), fs, std::nullopt, run);
  EXPECT_TRUE(run->has_reason(LimitReason::Cancelled));
  EXPECT_TRUE(stopped.edges.empty());
}

// A run stopped while the builders ran keeps no edge at all: both callers of
// the stage build no graph from a stopped stage, and weighing, merging and
// capping every source would outlast the stop by seconds on a large tree.
// Every category still has its row.
TEST(GraphEdgeStage, AStageStoppedDuringItsBuildersKeepsNoEdges) {
  const std::vector<Fragment> fs = numbered(3);
  auto linking = [&](const std::shared_ptr<CancelFlag>& stop) {
    auto fn = [&fs, stop](std::span<const Fragment>) {
      if (stop) stop->cancel();
      EdgeMap map;
      add_edge_keep_max(map, fs[0].id, fs[1].id, 0.5);
      add_edge_keep_max(map, fs[1].id, fs[2].id, 0.5);
      return map;
    };
    return BuilderPair{"semantic", std::make_unique<FakeBuilder>("linking", std::nullopt, false, fn)};
  };
  const EdgeStageResult live = build_graph_edges(pairs(linking(nullptr)), fs, std::nullopt, unlimited_run());
  EXPECT_EQ(live.edges.size(), 2u);

  auto token = std::make_shared<CancelFlag>();
  RunPtr run;
  {
    CancelTokenScope scope(token);
    run = unlimited_run();
  }
  const EdgeStageResult stopped = build_graph_edges(pairs(linking(token)), fs, std::nullopt, run);
  EXPECT_TRUE(run->has_reason(LimitReason::Cancelled));
  EXPECT_TRUE(stopped.edges.empty());
  EXPECT_EQ(stopped.edges_before_cap, 0u);
  ASSERT_EQ(stopped.category_counts.size(), 1u);
  EXPECT_EQ(stopped.category_counts[0].distinct, 0u);
}

// Each long step of the stage given a stopped run answers nothing, on more
// items than one polling stride: the numbering leaves no nodes (ids out of
// order, so that it would sort them), the merge no edges, the fallback filter
// leaves the edges as they were; with a live run each answers as without one.
TEST(GraphEdgeStage, EachStepGivesUpOnAStoppedRun) {
  constexpr int kFragments = 10000;
  std::vector<Fragment> fs;
  for (int i = kFragments - 1; i >= 0; --i) fs.push_back(frag("d/f" + std::to_string(i) + ".py", 1, 1));
  const RunPtr stopped = unlimited_run();
  stopped->cancel_flag()->cancel();

  std::vector<FragmentId> nodes;
  FragmentIdIndex index;
  number_nodes(fs, nodes, index);
  ASSERT_EQ(nodes.size(), fs.size());
  const NumberedNodes live = number_fragment_nodes(fs, unlimited_run().get());
  EXPECT_EQ(live.nodes, nodes);
  EXPECT_EQ(live.node_index, index);
  const NumberedNodes none = number_fragment_nodes(fs, stopped.get());
  EXPECT_TRUE(none.nodes.empty());
  EXPECT_TRUE(none.node_index.empty());

  // Each node links to the next two.
  std::vector<std::vector<IndexedEdge>> lists(2);
  for (uint32_t i = 0; i + 2 < nodes.size(); ++i) {
    lists[0].push_back({i, i + 1, 0.5});
    lists[1].push_back({i, i + 2, 0.25});
  }
  const std::vector<BuilderInfo> table = {{EdgeCategory::Semantic, 1.0, false}, {EdgeCategory::Semantic, 1.0, true}};
  const MergedEdges merged = merge_weigh_and_cap(lists, table, nodes, 64);
  EXPECT_EQ(merged.edges.size(), lists[0].size() + lists[1].size());
  EXPECT_EQ(merge_weigh_and_cap(lists, table, nodes, 64, unlimited_run().get()).edges, merged.edges);
  EXPECT_TRUE(merge_weigh_and_cap(lists, table, nodes, 64, stopped.get()).edges.empty());

  // Every path is covered by the semantic edges: the filter drops every
  // fallback edge, unless the run stopped.
  std::vector<IndexedEdge> filtered = lists[1];
  FallbackFilter(fs, nodes, lists, table).filter(filtered, nodes);
  EXPECT_TRUE(filtered.empty());
  std::vector<IndexedEdge> kept = lists[1];
  FallbackFilter(fs, nodes, lists, table, stopped.get()).filter(kept, nodes, stopped.get());
  EXPECT_EQ(kept.size(), lists[1].size());
}

// A numbering stopped at any of its asks (the ones of its sort included:
// enough ids out of order for several pieces and their merges) leaves every
// node or none.
TEST(GraphEdgeStage, ANumberingStoppedAtAnyAskIsWholeOrEmpty) {
  constexpr int kFragments = 80000;
  std::vector<Fragment> fs;
  for (int i = kFragments - 1; i >= 0; --i) fs.push_back(frag("d/f" + std::to_string(i * 7 % kFragments) + ".py", 1, 1));
  const NumberedNodes live = number_fragment_nodes(fs, unlimited_run().get());
  ASSERT_EQ(live.nodes.size(), fs.size());
  ASSERT_TRUE(std::is_sorted(live.nodes.begin(), live.nodes.end()));

  auto counting = std::make_shared<CancelFlag>();
  counting->test_asks_left = UINT64_MAX;
  {
    CancelTokenScope scope(counting);
    const NumberedNodes counted = number_fragment_nodes(fs, unlimited_run().get());
    EXPECT_EQ(counted.nodes, live.nodes);
  }
  const uint64_t asks = UINT64_MAX - counting->test_asks_left.load();
  ASSERT_GE(asks, 3u);
  for (uint64_t n = 1; n <= asks; ++n) {
    SCOPED_TRACE(n);
    auto token = std::make_shared<CancelFlag>();
    token->test_asks_left = n;
    CancelTokenScope scope(token);
    const RunPtr run = unlimited_run();
    const NumberedNodes got = number_fragment_nodes(fs, run.get());
    if (!token->is_cancelled()) {
      EXPECT_EQ(got.nodes, live.nodes);
      EXPECT_EQ(got.node_index, live.node_index);
      continue;
    }
    EXPECT_TRUE(got.nodes.empty());
    EXPECT_TRUE(got.node_index.empty());
  }
}

namespace {

// The fallback filter of `fs` where one semantic builder links the first
// two fragments.
FallbackFilter filter_linking_first_two(const std::vector<Fragment>& fs) {
  std::vector<FragmentId> nodes;
  FragmentIdIndex index;
  number_nodes(fs, nodes, index);
  const std::vector<std::vector<IndexedEdge>> lists = {{{index.at(fs[0].id), index.at(fs[1].id), 0.5}}};
  const std::vector<BuilderInfo> table = {{EdgeCategory::Semantic, 1.0, false}};
  return FallbackFilter(fs, nodes, lists, table);
}

}  // namespace

TEST(GraphEdgeStage, FallbackFilterKeys) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 1), frag("b.py", 1, 1), frag("run", 1, 2, "#!/bin/bash\nls"),
                                    frag("notes", 1, 1, "plain")};
  const FallbackFilter filter = filter_linking_first_two(fs);
  EXPECT_FALSE(filter.endpoint_allowed("a.py"));
  EXPECT_FALSE(filter.endpoint_allowed("b.py"));
  // A covered key: allowed only for files without structured fragments.
  EXPECT_TRUE(filter.endpoint_allowed("src/other.py"));
  EXPECT_TRUE(filter.endpoint_allowed("x.json"));
  EXPECT_TRUE(filter.endpoint_allowed("notes"));  // no key
  EXPECT_TRUE(filter.endpoint_allowed("run"));    // key "bash", not covered
  EXPECT_TRUE(filter.endpoint_allowed("x.go"));
}

// A path keeps the language of its first fragment that gives one, wherever
// its other fragments come (the fragments are read in parts side by side).
TEST(GraphEdgeStage, FallbackFilterKeepsTheFirstDetectedLanguage) {
  const char* python = "#!/usr/bin/env python3\nx";
  std::vector<Fragment> fs = {frag("x", 1, 2, python), frag("y", 1, 2, python), frag("tool", 1, 2, "#!/bin/bash\nls")};
  for (int i = 0; i < 5000; ++i) fs.push_back(frag("f" + std::to_string(i) + ".md", 1, 1, "x", FragmentKind::Chunk));
  fs.push_back(frag("tool", 1, 3, python));  // a later part: python, but bash came first
  const FallbackFilter filter = filter_linking_first_two(fs);
  EXPECT_FALSE(filter.endpoint_allowed("x"));
  // "python" is a covered key; "tool" (bash) is not, though it is structured.
  EXPECT_TRUE(filter.endpoint_allowed("tool"));
}

// The same fragments and builders give byte-identical edges on one worker
// thread and on four.
TEST(GraphEdgeStage, DeterministicAcrossThreadCounts) {
  ScopedEnv env("QUORVEL_DISABLE_BUILDERS", std::nullopt);
  ScopedEnv cap("QUORVEL_MAX_EDGES_PER_NODE", "6");
  std::vector<Fragment> fs;
  const char* words[] = {"alpha_one", "beta_two", "gamma_three", "delta_four", "epsilon_five", "zeta_six"};
  for (int i = 0; i < 120; ++i) {
    std::string content = std::string(words[i % 6]) + " " + words[(i * 7) % 6] + " token_" + std::to_string(i / 3);
    const FragmentKind kind = i % 5 == 0 ? FragmentKind::Chunk : FragmentKind::Function;
    const std::string ext = i % 4 == 0 ? ".md" : ".py";
    fs.push_back(frag("dir" + std::to_string(i % 7) + "/file" + std::to_string(i / 2) + ext,
                      static_cast<uint32_t>(1 + (i % 2) * 10), static_cast<uint32_t>(5 + (i % 2) * 10), content,
                      kind));
  }
  auto random_builder = [&](std::string_view group, unsigned seed, bool fallback) {
    auto fn = [&fs, seed](std::span<const Fragment>) {
      std::mt19937 rng(seed);
      EdgeMap m;
      for (int k = 0; k < 600; ++k) {
        const auto& a = fs[rng() % fs.size()];
        const auto& b = fs[rng() % fs.size()];
        add_edge_with_reverse(m, a.id, b.id, 0.05 + 0.01 * static_cast<double>(rng() % 80), 0.5);
      }
      return m;
    };
    return BuilderPair{group, std::make_unique<FakeBuilder>("random", std::nullopt, fallback, fn)};
  };
  auto make_pairs = [&] {
    std::vector<BuilderPair> ps = enabled_builder_pairs(false);
    ps.push_back(random_builder("semantic", 1, false));
    ps.push_back(random_builder("config", 2, false));
    ps.push_back(random_builder("structural", 3, false));
    ps.push_back(random_builder("document", 4, false));
    ps.push_back(random_builder("semantic", 5, true));
    return ps;
  };
  auto run_in = [&](int threads) {
    EdgeStageResult r;
    tbb::task_arena arena(threads);
    arena.execute([&] { r = build_graph_edges(make_pairs(), fs, std::nullopt, unlimited_run()); });
    return r;
  };
  const EdgeStageResult one = run_in(1);
  ASSERT_GT(one.edges.size(), 100u);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const EdgeStageResult four = run_in(4);
    EXPECT_EQ(four.nodes, one.nodes);
    ASSERT_EQ(four.edges.size(), one.edges.size());
    for (size_t i = 0; i < one.edges.size(); ++i) {
      const WeightedEdge &x = one.edges[i], &y = four.edges[i];
      ASSERT_TRUE(x.source == y.source && x.target == y.target && x.category == y.category && x.strong == y.strong &&
                  std::memcmp(&x.weight, &y.weight, sizeof(double)) == 0)
          << "edge " << i;
    }
    EXPECT_EQ(four.category_counts, one.category_counts);
    EXPECT_EQ(four.capped_nodes, one.capped_nodes);
    EXPECT_EQ(four.edges_before_cap, one.edges_before_cap);
  }
}

// Weighting, merging and the per-node cap against the rule written out
// directly: the distinct pairs found with a set of seen pairs in flat-list
// order (the first builder fixes the category), degrees and the nearest-rank
// p95, each builder's copies weighed and cut to the `cap` best per source,
// the concatenation in flat-list order sorted stably by (source, target),
// each run merged into its first copy (a later copy's weight only when
// strictly greater, strong when any copy is), sorted by source, weight
// descending, target, and the first `cap` of each source kept. Random lists
// with pairs repeated across builders, equal weights, skewed targets and
// several fragments per file, small enough for one pass and large enough to
// be grouped in parts, on 1 and 8 threads.
TEST(GraphEdgeStage, MergeWeighAndCapFollowTheWrittenRule) {
  struct Case {
    uint32_t nodes, per_list;
    uint64_t cap;
  };
  for (const Case c : {Case{200, 6000, 7}, Case{3000, 70000, 64}}) {
    std::mt19937 rng(17 + c.nodes);
    std::vector<FragmentId> nodes;
    for (uint32_t i = 0; i < c.nodes; ++i)
      nodes.push_back(fid("f" + std::to_string(100000 + i / 3) + ".py", 1 + i % 3, 1 + i % 3));
    std::sort(nodes.begin(), nodes.end());
    const std::vector<BuilderInfo> table = {{EdgeCategory::Semantic, 1.0, false},
                                            {EdgeCategory::Config, 0.5, false},
                                            {EdgeCategory::Document, 1.0, false},
                                            {EdgeCategory::Semantic, 2.0, false},
                                            {EdgeCategory::TestEdge, 1.0, false},
                                            {EdgeCategory::Structural, 1.0, false}};
    std::vector<std::vector<IndexedEdge>> lists(table.size());
    for (auto& list : lists) {
      std::set<std::pair<uint32_t, uint32_t>> seen;  // one builder's pairs are distinct
      for (uint32_t k = 0; k < c.per_list; ++k) {
        const uint32_t s = rng() % 8 == 0 ? rng() % 4 : rng() % c.nodes;  // a few sources with many targets
        const uint32_t t = rng() % 3 == 0 ? rng() % 10 : rng() % c.nodes;  // and hubs
        if (!seen.insert({s, t}).second) continue;
        list.push_back({s, t, static_cast<double>(1 + rng() % 16) / 16.0});
      }
    }
    // The pairs, their categories and degrees.
    std::map<std::pair<uint32_t, uint32_t>, EdgeCategory> category;
    std::vector<uint32_t> in(c.nodes, 0), out(c.nodes, 0);
    std::vector<std::set<std::string>> semantic_paths(c.nodes);
    std::array<uint64_t, kEdgeCategoryCount> distinct{};
    for (size_t b = 0; b < lists.size(); ++b)
      for (const IndexedEdge& e : lists[b]) {
        if (!category.emplace(std::make_pair(e.source, e.target), table[b].category).second) continue;
        ++in[e.target], ++out[e.source], ++distinct[static_cast<size_t>(table[b].category)];
        if (table[b].category == EdgeCategory::Semantic) semantic_paths[e.source].emplace(nodes[e.target].path_str());
      }
    std::vector<uint32_t> nonzero;
    for (uint32_t d : in)
      if (d) nonzero.push_back(d);
    std::sort(nonzero.begin(), nonzero.end());
    const size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(nonzero.size())));
    const double p95 = static_cast<double>(nonzero[std::min(rank - 1, nonzero.size() - 1)]);
    auto weight_key = [](double w) { return std::isnan(w) ? -std::numeric_limits<double>::infinity() : w; };
    auto heavier = [&](const WeightedEdge& a, const WeightedEdge& b) {
      if (a.source != b.source) return a.source < b.source;
      if (weight_key(a.weight) != weight_key(b.weight)) return weight_key(a.weight) > weight_key(b.weight);
      return a.target < b.target;
    };
    std::vector<WeightedEdge> want;
    for (size_t b = 0; b < lists.size(); ++b) {
      std::vector<WeightedEdge> weighed;
      for (const IndexedEdge& e : lists[b]) {
        const EdgeCategory k = category.at({e.source, e.target});
        double w = table[b].multiplier * e.weight;
        const double d = in[e.target];
        const double s = static_cast<double>(semantic_paths[e.source].size());
        if (k == EdgeCategory::Semantic) {
          if (s >= 3) w /= std::sqrt(s);
        } else if (d > p95 && k != EdgeCategory::Structural && k != EdgeCategory::TestEdge) {
          w /= std::max(std::log1p(d), 1.0);
        }
        const bool strong_builder = table[b].category == EdgeCategory::Semantic ||
                                    table[b].category == EdgeCategory::Config ||
                                    table[b].category == EdgeCategory::TestEdge;
        weighed.push_back({w, e.source, e.target, k, strong_builder && e.weight > 0.3});
      }
      std::sort(weighed.begin(), weighed.end(), heavier);
      for (size_t i = 0, in_source = 0; i < weighed.size(); ++i) {
        in_source = i > 0 && weighed[i].source == weighed[i - 1].source ? in_source + 1 : 0;
        if (in_source < c.cap) want.push_back(weighed[i]);
      }
    }
    std::stable_sort(want.begin(), want.end(), [](const WeightedEdge& a, const WeightedEdge& b) {
      return a.source != b.source ? a.source < b.source : a.target < b.target;
    });
    std::vector<WeightedEdge> merged;
    for (const WeightedEdge& e : want) {
      if (!merged.empty() && merged.back().source == e.source && merged.back().target == e.target) {
        if (e.weight > merged.back().weight) merged.back().weight = e.weight;
        merged.back().strong = merged.back().strong || e.strong;
      } else {
        merged.push_back(e);
      }
    }
    std::sort(merged.begin(), merged.end(), heavier);
    want.clear();
    for (size_t i = 0, in_source = 0; i < merged.size(); ++i) {
      in_source = i > 0 && merged[i].source == merged[i - 1].source ? in_source + 1 : 0;
      if (in_source < c.cap) want.push_back(merged[i]);
    }
    ASSERT_LT(want.size(), merged.size());  // the cap cut
    ASSERT_TRUE(std::any_of(in.begin(), in.end(), [&](uint32_t d) { return d > p95; }));

    for (int threads : {1, 8}) {
      tbb::task_arena arena(threads);
      const MergedEdges got = arena.execute([&] { return merge_weigh_and_cap(lists, table, nodes, c.cap); });
      ASSERT_EQ(got.edges.size(), want.size()) << threads << " threads";
      for (size_t i = 0; i < want.size(); ++i) {
        const WeightedEdge &x = got.edges[i], &y = want[i];
        ASSERT_TRUE(x.source == y.source && x.target == y.target && x.category == y.category &&
                    x.strong == y.strong && std::memcmp(&x.weight, &y.weight, sizeof(double)) == 0)
            << threads << " threads, edge " << i;
      }
      EXPECT_EQ(got.out_degrees, out);
      EXPECT_EQ(got.distinct, distinct);
    }
  }
}

namespace quorvel {
namespace {

// Grouping by source against a stable sort by source: the same list and run
// starts, for lists short enough to be grouped in one pass and long enough to
// be cut into parts, with few and many sources, skewed or even; then each
// source's run visited once.
TEST(GraphEdgeStage, GroupingBySourceIsAStableSortBySource) {
  struct Case {
    size_t items, nodes;
    bool skewed;
  };
  const Case cases[] = {{0, 5, false},       {1000, 7, false},     {(1u << 18) + 3, 3, false},
                        {1u << 20, 1000, true}, {(1u << 21) + 17, 200000, false}, {(1u << 19), 1, false}};
  std::mt19937_64 rng(28);
  for (const Case& c : cases) {
    std::vector<std::pair<uint32_t, uint32_t>> items(c.items);  // (source, position)
    for (size_t i = 0; i < c.items; ++i) {
      uint64_t s = rng() % c.nodes;
      if (c.skewed && rng() % 4 != 0) s = s % 3;  // most items on three sources
      items[i] = {static_cast<uint32_t>(s), static_cast<uint32_t>(i)};
    }
    std::vector<std::pair<uint32_t, uint32_t>> expected = items;
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<size_t> expected_starts(c.nodes + 1, 0);
    for (const auto& x : items) ++expected_starts[x.first + 1];
    for (size_t s = 0; s < c.nodes; ++s) expected_starts[s + 1] += expected_starts[s];

    const std::vector<size_t> starts = group_by_source(items, c.nodes, [](const auto& x) { return x.first; });
    EXPECT_EQ(starts, expected_starts) << c.items << " items, " << c.nodes << " sources";
    EXPECT_TRUE(items == expected) << c.items << " items, " << c.nodes << " sources";

    // Every source with items is visited once, with its own run, however the
    // items spread over the sources.
    std::vector<std::atomic<uint32_t>> visits(c.nodes);
    std::atomic<bool> runs_right{true};
    each_source_run(starts, [&](size_t s, size_t begin, size_t end) {
      visits[s].fetch_add(1, std::memory_order_relaxed);
      if (begin != starts[s] || end != starts[s + 1]) runs_right.store(false, std::memory_order_relaxed);
    });
    EXPECT_TRUE(runs_right.load());
    for (size_t s = 0; s < c.nodes; ++s)
      ASSERT_EQ(visits[s].load(), starts[s] != starts[s + 1] ? 1u : 0u) << "source " << s << " of " << c.nodes;
  }
}

}  // namespace
}  // namespace quorvel
