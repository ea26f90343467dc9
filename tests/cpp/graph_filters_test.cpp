/*
 * These tests pin down which files and fragments survive around a change. One half drives
 * file_admission_sets, which walks a stage's edges outward from seed fragments and returns two
 * optional path sets, one over strong edges and one over weighted edges. The other half drives the
 * candidate filters, which drop fragments by weak links, nesting, score and a per-file cap, then
 * return the rest in a fixed order. The helpers number the fragments as graph nodes first, because
 * edges name their ends by node number and not by fragment id.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "core_test_env.h"
#include "edges_test_support.h"
#include "graph/edge_stage_internal.h"
#include "graph/filters.h"

using namespace quorvel;
using edges_test::fid;
using edges_test::frag;
using testing_env::ScopedEnv;

namespace {

// Takes the ends first so that test edges read as source, target, weight; the braces put the
// weight first, in the field order of WeightedEdge.
WeightedEdge we(uint32_t s, uint32_t t, double w, EdgeCategory c, bool strong) { return {w, s, t, c, strong}; }

EdgeStageResult stage(const std::vector<Fragment>& fs, std::vector<WeightedEdge> edges) {
  EdgeStageResult r;
  // Fills both the node list and the id lookup, so the edge ends passed in must already be numbers
  // that number_nodes gives for the same fragments.
  number_nodes(fs, r.nodes, r.node_index);
  r.edges = std::move(edges);
  return r;
}

std::vector<std::string> sorted_paths(const ArenaTextSet& paths) {
  std::vector<std::string> out(paths.begin(), paths.end());
  // The sort makes the result comparable with a plain list, so the tests do not rest on the set's
  // iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the input order, so comparing labels checks the order a filter returns as well as its
// content.
std::vector<std::string> labels(const std::vector<Fragment>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(std::string(f.path()) + ":" + std::to_string(f.start_line()));
  return out;
}

// A graph over `fs` with the given keys.
FragmentGraph graph_of(const std::vector<Fragment>& fs, std::vector<WeightedEdge> edges) {
  return build_fragment_graph(stage(fs, std::move(edges)));
}

}  // namespace

// Admission is switched off by the exact text "0" and by none of the other values tried here. Off
// means both sets are absent, which differs from present but empty.
TEST(GraphFilters, AdmissionSwitch) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 1)};
  const FlatFragmentIdMap<double> seeds = {{fid("a.py", 1, 1), 1.0}};
  for (const char* off : {"0"}) {
    ScopedEnv env("QUORVEL_FILE_ADMISSION", off);
    const AdmissionReach a = file_admission_sets(stage(fs, {}), seeds);
    EXPECT_FALSE(a.strong_paths.has_value());
    EXPECT_FALSE(a.weighted_paths.has_value());
  }
  // "00" and " 0" show that the value is compared as text, not parsed as a number; an empty value
  // and no value at all also leave admission on.
  for (std::optional<std::string> on : {std::optional<std::string>("1"), std::optional<std::string>(""),
                                        std::optional<std::string>("00"), std::optional<std::string>(" 0"),
                                        std::optional<std::string>()}) {
    ScopedEnv env("QUORVEL_FILE_ADMISSION", on);
    const AdmissionReach a = file_admission_sets(stage(fs, {}), seeds);
    ASSERT_TRUE(a.strong_paths && a.weighted_paths);
    // There are no edges, so the single path is the seed's own file: a seed belongs to its own
    // reach.
    EXPECT_EQ(a.strong_paths->size(), 1u);
  }
}

TEST(GraphFilters, AdmissionReachesTwoHops) {
  ScopedEnv env("QUORVEL_FILE_ADMISSION", std::nullopt);
  const std::vector<Fragment> fs = {frag("a.py", 1, 1), frag("b.py", 1, 1), frag("c.py", 1, 1), frag("d.py", 1, 1),
                                    frag("e.py", 1, 1), frag("f.py", 1, 1)};
  // a-b-c-d strong; a-e at exactly 0.05; b-f a similarity edge.
  const AdmissionReach a = file_admission_sets(
      stage(fs, {we(0, 1, 0.5, EdgeCategory::Semantic, true), we(2, 1, 0.5, EdgeCategory::Semantic, true),
                 we(2, 3, 0.5, EdgeCategory::Semantic, true), we(0, 4, 0.05, EdgeCategory::Config, false),
                 we(1, 5, 0.9, EdgeCategory::Similarity, false)}),
      {{fid("a.py", 1, 1), 1.0}, {fid("zzz.py", 1, 1), 1.0}});
  // From a.py the first hop gives b.py and the second c.py; d.py would need a third. The b-c edge
  // is stored as 2 to 1, so reaching c.py shows that edges are followed against their direction
  // too. The seed zzz.py matches no node and adds nothing.
  EXPECT_EQ(sorted_paths(*a.strong_paths), (std::vector<std::string>{"a.py", "b.py", "c.py"}));
  // e.py stays out because its weight of 0.05 must be exceeded, not just met, and f.py because a
  // similarity edge does not count here even at 0.9.
  EXPECT_EQ(sorted_paths(*a.weighted_paths), (std::vector<std::string>{"a.py", "b.py", "c.py"}));

  // With no seed in the graph the strong set is present and empty, so a caller can tell "nothing
  // reached" from "switched off or stopped".
  const AdmissionReach none = file_admission_sets(stage(fs, {}), {{fid("zzz.py", 1, 1), 1.0}});
  EXPECT_TRUE(none.strong_paths && none.strong_paths->empty());
}

// Both passes against a breadth-first search written out with a neighbour
// set per node, on random graphs of many edges (self-loops, repeated pairs
// and hubs among them) with a few seeds, on 1 and 8 threads.
TEST(GraphFilters, AdmissionReachMatchesABreadthFirstSearch) {
  ScopedEnv env("QUORVEL_FILE_ADMISSION", std::nullopt);
  for (const uint32_t nodes : {500u, 20000u}) {
    std::vector<Fragment> fs;
    // Starting at 100000 gives every number six digits, so text order equals index order. The
    // search below lists paths by index and is compared with sorted paths, which depends on this.
    for (uint32_t i = 0; i < nodes; ++i) fs.push_back(frag("f" + std::to_string(100000 + i) + ".py", 1, 1));
    // Seeding with the node count gives each graph size its own repeatable random sequence.
    std::mt19937 rng(nodes);
    std::vector<WeightedEdge> edges;
    for (uint32_t k = 0; k < nodes * 3; ++k) {
      // About one target in seven is drawn from nodes 0 to 4, which turns those five into hubs
      // with very many neighbours.
      const uint32_t s = rng() % nodes, t = rng() % 7 == 0 ? rng() % 5 : rng() % nodes;
      // Weights run from 0.00 to 0.18 in steps of 0.02, so they fall on both sides of the 0.05
      // limit (0.04 and 0.06) but never on it.
      edges.push_back(we(s, t, static_cast<double>(rng() % 10) / 50.0,
                         static_cast<EdgeCategory>(rng() % kEdgeCategoryCount), rng() % 3 == 0));
    }
    FlatFragmentIdMap<double> seeds;
    // The same node may be drawn twice, and emplace then changes nothing, so there are at most
    // three seeds.
    for (int k = 0; k < 3; ++k) seeds.emplace(fs[rng() % nodes].id, 1.0);
    // The reference search: it takes an edge predicate, links both ends of each selected edge, and
    // expands the seeds by two hops.
    auto bfs = [&](auto&& select) {
      std::vector<std::set<uint32_t>> next_to(nodes);
      for (const WeightedEdge& e : edges)
        if (select(e)) next_to[e.source].insert(e.target), next_to[e.target].insert(e.source);
      std::set<uint32_t> reach, frontier;
      for (uint32_t i = 0; i < nodes; ++i)
        if (seeds.count(fs[i].id)) reach.insert(i), frontier.insert(i);
      for (int hop = 0; hop < 2; ++hop) {
        // Only nodes not reached before enter the next frontier, so a self-loop or a cycle cannot
        // bring a node back.
        std::set<uint32_t> next;
        for (uint32_t u : frontier)
          for (uint32_t v : next_to[u])
            if (reach.insert(v).second) next.insert(v);
        frontier = next;
      }
      std::vector<std::string> out;
      for (uint32_t i : reach) out.emplace_back(fs[i].path());
      return out;
    };
    const std::vector<std::string> strong = bfs([](const WeightedEdge& e) { return e.strong; });
    const std::vector<std::string> weighted = bfs([](const WeightedEdge& e) {
      return e.weight > 0.05 && (e.category == EdgeCategory::Semantic || e.category == EdgeCategory::Config ||
                                 e.category == EdgeCategory::ConfigGeneric || e.category == EdgeCategory::Document ||
                                 e.category == EdgeCategory::TestEdge);
    });
    // These two bounds guard the test itself: a reach of a few nodes, or of the whole graph, would
    // match even a poor implementation.
    ASSERT_GT(strong.size(), 10u);
    ASSERT_LT(strong.size(), nodes);
    for (int threads : {1, 8}) {
      // The arena caps how many threads may work on the call, so the same input runs once serially
      // and once with up to eight.
      tbb::task_arena arena(threads);
      const AdmissionReach a = arena.execute([&] { return file_admission_sets(stage(fs, edges), seeds); });
      EXPECT_EQ(sorted_paths(*a.strong_paths), strong) << nodes << " nodes, " << threads << " threads";
      EXPECT_EQ(sorted_paths(*a.weighted_paths), weighted) << nodes << " nodes, " << threads << " threads";
    }
  }
}

// Over many seeds and nodes (every changed file of a large change seeds the
// reach), both passes ask the run at least once per 4,096 seeds and once per
// 4,096 nodes, and a stop at any ask leaves both sets absent.
TEST(GraphFilters, AStoppedReachGivesUp) {
  ScopedEnv env("QUORVEL_FILE_ADMISSION", std::nullopt);
  std::vector<Fragment> fs;
  std::vector<WeightedEdge> edges;
  FlatFragmentIdMap<double> seeds;
  for (uint32_t i = 0; i < 40000; ++i) {
    fs.push_back(frag("r" + std::to_string(i) + ".py", 1, 1));
    // Every second fragment is a seed and the edges form one strong chain, so the full run is
    // expected to reach all 40,000 files.
    if (i % 2 == 0) seeds.emplace(fs.back().id, 1.0);
    if (i > 0) edges.push_back(we(i - 1, i, 0.5, EdgeCategory::Semantic, true));
  }
  const EdgeStageResult chain = stage(fs, edges);
  // Atomic because the reach may ask from several threads at once.
  std::atomic<size_t> asks = 0;
  // The count is raised before the comparison, so it is never 0 here: this callback counts the
  // asks and never stops the run.
  const AdmissionReach all = file_admission_sets(chain, seeds, [&] { return ++asks == 0; });
  ASSERT_TRUE(all.strong_paths && all.weighted_paths);
  EXPECT_EQ(all.strong_paths->size(), fs.size());
  // With 20,000 seeds and 40,000 nodes this is 2 * (4 + 9) = 26 asks at the least, the factor 2
  // standing for the two passes.
  EXPECT_GE(asks.load(), 2 * (seeds.size() / 4096 + fs.size() / 4096));
  for (size_t stop_at = 1; stop_at <= asks.load(); ++stop_at) {
    std::atomic<size_t> asked = 0;
    // Using >= keeps the answer at "stop" for each later ask, so a pass that starts after the
    // first stop is told the same.
    const AdmissionReach a = file_admission_sets(chain, seeds, [&] { return ++asked >= stop_at; });
    EXPECT_FALSE(a.strong_paths || a.weighted_paths) << stop_at;
  }
}

TEST(GraphFilters, WeakConfigLinksDropCodeFiles) {
  // core: app.yaml; candidates: loader.py (one generic edge), both.py (edge
  // and reverse), linked.py (generic and semantic), app.py (named like the
  // core file), other.yaml (not code).
  std::vector<Fragment> fs = {frag("app.yaml", 1, 5, "k: v", FragmentKind::Chunk),
                              frag("loader.py", 1, 3),
                              frag("both.py", 1, 3),
                              frag("linked.py", 1, 3),
                              frag("app.py", 1, 3),
                              frag("other.yaml", 1, 3, "k: v", FragmentKind::Chunk)};
  const FragmentIdSet core = {fid("app.yaml", 1, 5)};
  FlatFragmentIdMap<double> scores;
  // Equal positive scores keep the score rule out of play, so a missing file can only be due to
  // its links.
  for (const auto& f : fs) scores[f.id] = 0.5;
  std::vector<FragmentId> nodes;
  FragmentIdIndex index;
  number_nodes(fs, nodes, index);
  // Looks up a node number by path, so the edges below do not assume that numbers follow the order
  // of fs. The numbers fit the graph because stage numbers the same fragments with the same
  // function.
  auto n = [&](std::string_view p) {
    for (const auto& f : fs)
      if (f.path() == p) return index.at(f.id);
    throw std::logic_error("no such fragment");
  };
  const auto G = EdgeCategory::ConfigGeneric;
  const FragmentGraph g = graph_of(fs, {we(n("app.yaml"), n("loader.py"), 0.3, G, false),
                                        we(n("app.yaml"), n("both.py"), 0.3, G, false),
                                        we(n("both.py"), n("app.yaml"), 0.3, G, false),
                                        we(n("app.yaml"), n("linked.py"), 0.3, G, false),
                                        we(n("linked.py"), n("app.yaml"), 0.3, EdgeCategory::Semantic, false),
                                        we(n("app.yaml"), n("app.py"), 0.3, G, false),
                                        we(n("app.yaml"), n("other.yaml"), 0.3, G, false)});
  // Only loader.py goes: it is code, and a single generic edge is all that ties it to the core. An
  // edge back (both.py), a link of another kind (linked.py), a shared base name (app.py) or not
  // being code (other.yaml) is each enough to stay.
  EXPECT_EQ(labels(filter_candidates(fs, core, scores, g)),
            (std::vector<std::string>{"app.py:1", "app.yaml:1", "both.py:1", "linked.py:1", "other.yaml:1"}));
}

// A filter told to stop gives up with no candidates, wherever the stop
// comes among its passes; one never told keeps them all.
TEST(GraphFilters, AStoppedFilterGivesUp) {
  std::vector<Fragment> fs;
  for (int i = 0; i < 9000; ++i) fs.push_back(frag("p" + std::to_string(i) + ".py", 1, 3));
  const FragmentIdSet core = {fid("p0.py", 1, 3), fid("p1.py", 1, 3)};
  FlatFragmentIdMap<double> scores;
  for (const auto& f : fs) scores[f.id] = 0.5;
  // Each fragment has its own file and a positive score, so neither the cap nor the score rule
  // removes one and the full count must come back.
  EXPECT_EQ(filter_candidates(fs, core, scores, FragmentGraph{}, [] { return false; }).size(), fs.size());
  size_t looks = 0;
  for (const size_t stop_at : {1u, 2u, 3u, 4u, 5u, 6u}) {
    // A plain counter, unlike the atomic one in the reach test, so the filter must ask from one
    // thread at a time.
    size_t asked = 0;
    const auto kept = filter_candidates(fs, core, scores, FragmentGraph{}, [&] { return ++asked >= stop_at; });
    EXPECT_TRUE(kept.empty()) << stop_at;
    looks = std::max(looks, asked);
  }
  EXPECT_GE(looks, 4u);  // the later stops came in later passes

  // Over a graph of many more nodes than candidates (a graph of the whole
  // project, a few files filtered), each core file holding a fragment outside
  // the core: the pass over the graph's nodes asks too, at least once per
  // 4,096 of them, and a stop at any ask gives up.
  std::vector<Fragment> project;
  FragmentIdSet split_core;
  for (int i = 0; i < 20000; ++i) {
    project.push_back(frag("q" + std::to_string(i) + ".py", 1, 3));
    if (i < 100) split_core.insert(project.back().id);
    project.push_back(frag("q" + std::to_string(i) + ".py", 5, 6));
  }
  const FragmentGraph nodes = graph_of(project, {});
  // Fragments were added in pairs, so the first 200 are both fragments of files q0 to q99, exactly
  // the files that hold a core fragment.
  const std::vector<Fragment> few(project.begin(), project.begin() + 200);
  FlatFragmentIdMap<double> few_scores;
  for (const auto& f : few) few_scores[f.id] = 0.5;
  size_t asks = 0;
  EXPECT_EQ(filter_candidates(few, split_core, few_scores, nodes, [&] { return ++asks == 0; }).size(), few.size());
  // The graph has 40,000 nodes, so at least 9 asks are needed; the 200 candidates alone would not
  // account for them.
  EXPECT_GE(asks, project.size() / 4096);
  for (size_t stop_at = 1; stop_at <= asks; ++stop_at) {
    size_t asked = 0;
    EXPECT_TRUE(filter_candidates(few, split_core, few_scores, nodes, [&] { return ++asked >= stop_at; }).empty())
        << stop_at;
  }
}

TEST(GraphFilters, FragmentsInsideChangedOnesAreDropped) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 20, "x", FragmentKind::Class),
                                    frag("a.py", 3, 8, "x", FragmentKind::Function),
                                    frag("a.py", 3, 8, "x", FragmentKind::MethodSignature),
                                    frag("a.py", 15, 21, "x", FragmentKind::Function),
                                    frag("b.py", 3, 8, "x", FragmentKind::Function)};
  const FragmentIdSet core = {fid("a.py", 1, 20)};
  FlatFragmentIdMap<double> scores;
  for (const auto& f : fs) scores[f.id] = 1.0;
  const auto kept = filter_candidates(fs, core, scores, FragmentGraph{});
  // The method signature has the same id as the nested method, so both stay
  // only as the signature kind.
  std::vector<std::pair<std::string, FragmentKind>> got;
  for (const auto& f : kept) got.emplace_back(std::string(f.path()) + ":" + std::to_string(f.start_line()), f.kind);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, FragmentKind>>{{"a.py:1", FragmentKind::Class},
                                                                     {"a.py:3", FragmentKind::MethodSignature},
                                                                     {"a.py:15", FragmentKind::Function},
                                                                     {"b.py:3", FragmentKind::Function}}));
}

TEST(GraphFilters, ScoresDecideWhatStays) {
  const std::vector<Fragment> fs = {frag("a.py", 1, 2), frag("b.py", 1, 2), frag("c.py", 1, 2), frag("d.py", 1, 2),
                                    frag("e.py", 1, 2)};
  const FragmentIdSet core = {fid("e.py", 1, 2)};
  const FlatFragmentIdMap<double> scores = {{fid("b.py", 1, 2), 1e-9}, {fid("c.py", 1, 2), 0.0},
                                        {fid("d.py", 1, 2), std::nan("")}};
  // A fragment outside the core needs a score above zero, however small. A missing score (a.py),
  // 0.0 (c.py) and NaN (d.py) all drop it, while e.py stays without a score because it is core.
  EXPECT_EQ(labels(retain_scored_fragments(fs, core, scores)), (std::vector<std::string>{"b.py:1", "e.py:1"}));
}

TEST(GraphFilters, PerFileCap) {
  std::vector<Fragment> fs;
  FlatFragmentIdMap<double> scores;
  for (uint32_t i = 0; i < 31; ++i) {
    // Start lines run down from 100 to 70, which makes 31 fragments, one more than the cap of 30.
    fs.push_back(frag("big.py", 100 - i, 100 - i));
    scores[fs.back().id] = i == 0 ? 0.1 : 0.5;  // the highest start line scores lowest
  }
  for (uint32_t i = 0; i < 40; ++i) fs.push_back(frag("core.py", i + 1, i + 1));
  const FragmentIdSet core = {fid("core.py", 1, 1)};
  const auto kept = cap_fragments_per_file(fs, core, scores);
  size_t big = 0, in_core = 0;
  for (const auto& f : kept) {
    if (f.path() == "big.py") {
      ++big;
      EXPECT_NE(f.start_line(), 100u);
    } else {
      ++in_core;
    }
  }
  EXPECT_EQ(big, 30u);
  // One core fragment lifts the cap for its whole file, so the other 39 stay too.
  EXPECT_EQ(in_core, 40u);
  // Equal scores: the earlier start line wins.
  std::vector<Fragment> ties;
  for (uint32_t i = 0; i < 31; ++i) ties.push_back(frag("t.py", 31 - i, 31 - i));
  // With no scores given, all 31 count as equal; unlike the score filter, the cap does not drop a
  // fragment for lacking one.
  const auto kept_ties = cap_fragments_per_file(ties, {}, {});
  EXPECT_EQ(kept_ties.size(), 30u);
  EXPECT_EQ(kept_ties.back().start_line(), 30u);
}

TEST(GraphFilters, ResultOrder) {
  const std::vector<Fragment> fs = {frag("b.py.orig", 1, 1), frag("b.py", 9, 9), frag("b.py", 2, 5), frag("a/z.py", 1, 1)};
  FlatFragmentIdMap<double> scores;
  for (const auto& f : fs) scores[f.id] = 1.0;
  // Path is compared first and start line second, as separate keys. Comparing joined text such as
  // "b.py.orig:1" and "b.py:2" would put the .orig file first, since "." sorts before ":".
  EXPECT_EQ(labels(cap_fragments_per_file(fs, {}, scores)),
            (std::vector<std::string>{"a/z.py:1", "b.py:2", "b.py:9", "b.py.orig:1"}));
}

TEST(GraphFilters, CandidateOrderUsesTheTotalOrder) {
  const Fragment a = frag("a.py", 1, 1), b = frag("b.py", 1, 1);
  // Asks in both directions, so "=" would mean that neither fragment comes before the other.
  auto first = [&](double sa, double sb) {
    const FlatFragmentIdMap<double> scores = {{a.id, sa}, {b.id, sb}};
    return candidate_order(a, b, scores) ? "a" : (candidate_order(b, a, scores) ? "b" : "=");
  };
  EXPECT_STREQ(first(0.0, -0.0), "a");
  // The path rule would put a.py first here, so getting b shows that 0.0 ranks above -0.0 although
  // the two compare equal with ==.
  EXPECT_STREQ(first(-0.0, 0.0), "b");
  // NaN ranks above any number in this order, which keeps the comparison consistent for sorting;
  // an ordinary < is false both ways for NaN.
  EXPECT_STREQ(first(std::nan(""), 1e300), "a");
  EXPECT_STREQ(first(1.0, 1.0), "a");  // then by path
  const FlatFragmentIdMap<double> only_b = {{b.id, -1.0}};
  EXPECT_TRUE(candidate_order(a, b, only_b));  // a missing score is 0
}
