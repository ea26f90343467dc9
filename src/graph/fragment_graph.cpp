/*
 * Turns edge lists and adjacency maps into compressed sparse rows and answers lookups on the
 * finished graph. The main build groups the edges by source, cuts and sorts each source's usable
 * edges into forward rows with matching keys, and can then regroup those rows by target for the
 * reverse adjacency. The rows and their sums are filled in parallel, with each task writing only
 * its own slots. One node table is shared by the graph and its adjacencies, and row numbers are
 * positions in it. A stop request is looked at between and within steps, and part-filled rows are
 * dropped, not handed on.
 */
#include "graph/fragment_graph.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "graph/by_source.h"
#include "graph/fragment_graph_internal.h"
#include "resource/run_state.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

// Each row's sum in entry order; rows in parallel.
void fill_row_sums(CsrAdjacency& csr) {
  csr.row_weight_sums.assign(csr.node_count, 0.0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, csr.node_count, 1024), [&](const tbb::blocked_range<size_t>& rows) {
    for (size_t r = rows.begin(); r != rows.end(); ++r) {
      double sum = 0.0;
      for (uint32_t i = csr.offsets[r]; i < csr.offsets[r + 1]; ++i) sum += csr.weights[i];
      csr.row_weight_sums[r] = sum;
    }
  });
}

// Node and entry counts must fit the 32-bit offsets and targets.
void check_fits_u32(size_t count, const char* what) {
  // The largest 32-bit value itself is refused too: 4294967294 passes and 4294967295 throws.
  if (count >= std::numeric_limits<uint32_t>::max())
    throw std::length_error(std::string("graph too large: ") + what + " exceed 32-bit indexes");
}

}  // namespace

// Sorts the entries by row, then column, and appends them in that order. The sort is stable, so
// entries with the same row and column all stay, in input order. No weight is filtered out. Every
// row must be below the node count, because the offsets have just one slot more than there are
// nodes.
CsrAdjacency csr_from_entries(std::vector<CsrEntry> entries, std::shared_ptr<const NodeTable> table) {
  const size_t n = table->nodes.size();
  check_fits_u32(n, "nodes");
  check_fits_u32(entries.size(), "edges");
  std::stable_sort(entries.begin(), entries.end(), [](const CsrEntry& a, const CsrEntry& b) {
    return a.row != b.row ? a.row < b.row : a.column < b.column;
  });
  CsrAdjacency csr;
  csr.node_count = n;
  csr.offsets.assign(n + 1, 0);
  csr.targets.reserve(entries.size());
  csr.weights.reserve(entries.size());
  size_t last_row = 0;
  // Moving on to a later row first closes the rows before it, so skipped rows come out empty. With
  // 4 nodes and entries in rows 0, 0 and 2, the offsets end as 0, 2, 2, 3, 3; the last two slots
  // are filled after the loop.
  for (const CsrEntry& e : entries) {
    while (last_row < e.row) csr.offsets[++last_row] = static_cast<uint32_t>(csr.targets.size());
    csr.targets.push_back(e.column);
    csr.weights.push_back(e.weight);
  }
  while (last_row < n) csr.offsets[++last_row] = static_cast<uint32_t>(csr.targets.size());
  csr.node_table = std::move(table);
  fill_row_sums(csr);
  return csr;
}

namespace {

// Sources handled between two looks at the run.
constexpr size_t kPollSources = kStopPeriods.scans;

// Whether the run given to the build, if any, has stopped.
struct RunStop {
  RunState* run;
  bool operator()() const { return run && run_stop_requested(*run); }
};

// Self-loops, NaN, infinite, zero and negative weights are all turned away here, so the counting
// and the filling pass must both use this same test.
bool usable_edge(const WeightedEdge& e) { return e.source != e.target && std::isfinite(e.weight) && e.weight > 0.0; }

// Where each source's edges start in `edges`, grouped by source (ascending)
// first when they are not: a stable grouping, so that the edges of a source
// keep their order.
std::vector<size_t> source_runs(std::vector<WeightedEdge>& edges, size_t nodes, const RunStop& stopped) {
  // Relaxed access is enough: the flag only ever goes from true to false, and its final value is
  // read after the parallel loop has joined.
  std::atomic<bool> grouped{true};
  // Starts at 1 because each edge is compared with the one before it. The upper bound of at least
  // 1 makes the range empty when there are no edges.
  tbb::parallel_for(tbb::blocked_range<size_t>(1, std::max<size_t>(edges.size(), 1), 16384),
                    [&](const tbb::blocked_range<size_t>& r) {
                      if (!grouped.load(std::memory_order_relaxed) || stopped()) return;
                      for (size_t i = r.begin(); i != r.end(); ++i)
                        if (edges[i].source < edges[i - 1].source) {
                          grouped.store(false, std::memory_order_relaxed);
                          return;
                        }
                    });
  // Blocks that gave up early have proved nothing about the order, so the flag can't be trusted
  // after a stop. The caller must look at the run again before it uses the empty result.
  if (stopped()) return {};
  if (!grouped.load(std::memory_order_relaxed))
    return group_by_source(edges, nodes, [](const WeightedEdge& e) { return e.source; });
  // The extra last slot keeps the edge count and so ends the last run. Sources 0, 0, 2 over 3
  // nodes give 0, 2, 2, 3, where source 1 has an empty run.
  std::vector<size_t> starts(nodes + 1, edges.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, nodes, 1024), [&](const tbb::blocked_range<size_t>& r) {
    if (stopped()) return;
    for (size_t s = r.begin(); s != r.end(); ++s)
      starts[s] = static_cast<size_t>(
          std::lower_bound(edges.begin(), edges.end(), s,
                           [](const WeightedEdge& e, size_t source) { return e.source < source; }) -
          edges.begin());
  });
  return starts;
}

// The forward adjacency and the keys from the edges grouped by source: each
// source's usable edges sorted by target, equal targets in their order.
// The entry lists come sized for at least the usable edges.
void forward_rows(const std::vector<WeightedEdge>& edges, const std::vector<size_t>& runs, CsrAdjacency& forward,
                  std::vector<EdgeKey>& keys, const RunStop& stopped) {
  const size_t n = runs.size() - 1;
  forward.offsets.assign(n + 1, 0);
  each_source_run(runs, [&](size_t s, size_t begin, size_t end) {
    if (step_due(s, kPollSources) && stopped()) return;
    // Each count is stored one slot late, so that the running sum below turns counts into row
    // starts: counts 2, 0, 1 become 0, 2, 2, 3.
    forward.offsets[s + 1] = static_cast<uint32_t>(std::count_if(
        edges.begin() + static_cast<std::ptrdiff_t>(begin), edges.begin() + static_cast<std::ptrdiff_t>(end),
        usable_edge));
  });
  if (stopped()) return;
  for (size_t s = 0; s < n; ++s) forward.offsets[s + 1] += forward.offsets[s];
  const size_t m = forward.offsets[n];
  // The final size is known only now; the lists shrink from one slot per edge to one per usable
  // edge.
  forward.targets.resize(m);
  forward.weights.resize(m);
  keys.resize(m);
  tbb::enumerable_thread_specific<std::vector<uint64_t>> scratch;
  each_source_run(runs, [&](size_t s, size_t begin, size_t end) {
    if (step_due(s, kPollSources) && stopped()) return;
    // (target, position within the source) of the usable edges.
    std::vector<uint64_t>& order = scratch.local();
    order.clear();
    // Target in the high half and position in the low half make one integer sort order by target,
    // then by input order. Target 5 at position 2 packs to 21474836482. The position fits because
    // the edge count was checked against 32 bits.
    for (size_t i = begin; i < end; ++i)
      if (usable_edge(edges[i])) order.push_back((static_cast<uint64_t>(edges[i].target) << 32) | (i - begin));
    // Positions differ within a source, so no two values are equal and an unstable sort still
    // gives a fixed order.
    std::sort(order.begin(), order.end());
    size_t at = forward.offsets[s];
    for (const uint64_t o : order) {
      // The cast keeps the low 32 bits, which are the position within the source.
      const WeightedEdge& e = edges[begin + static_cast<uint32_t>(o)];
      forward.targets[at] = e.target;
      forward.weights[at] = e.weight;
      // Keys share their positions with the forward entries, so going through the sources in order
      // leaves them sorted by source and target without another sort.
      keys[at] = {e.source, e.target, e.category};
      ++at;
    }
  });
}

// The reverse adjacency: the forward entries grouped by target, stably, so
// that each row lists its sources ascending (equal sources in forward
// order, which is the edges' order).
void reverse_rows(const CsrAdjacency& forward, CsrAdjacency& reverse) {
  const size_t n = forward.offsets.size() - 1;
  const size_t m = forward.targets.size();
  // Calls f((row, entry)) for the forward entries [begin, end).
  auto walk = [&](size_t begin, size_t end, auto&& f) {
    if (begin == end) return;
    // Finds the row that holds entry `begin`, passing over empty rows. With offsets 0, 2, 2, 3 and
    // `begin` 2, the first larger offset is at index 3, so the row is 2.
    auto row = static_cast<uint32_t>(
        std::upper_bound(forward.offsets.begin(), forward.offsets.end(), static_cast<uint32_t>(begin)) -
        forward.offsets.begin() - 1);
    for (size_t at = begin; at < end; ++at) {
      while (at >= forward.offsets[row + 1]) ++row;
      f(std::pair<uint32_t, uint32_t>(row, static_cast<uint32_t>(at)));
    }
  };
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // (source, forward entry) by target
  // The grouping key is the forward entry's target, so the starts that come back are the reverse
  // rows' offsets.
  const std::vector<size_t> starts = group_walk_by_source(
      m, n, walk, [&](const auto& x) { return forward.targets[x.second]; }, [](const auto& x) { return x; },
      entries);
  reverse.offsets.assign(starts.begin(), starts.end());
  reverse.targets.resize(m);
  reverse.weights.resize(m);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, m, 4096), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      reverse.targets[i] = entries[i].first;
      reverse.weights[i] = forward.weights[entries[i].second];
    }
  });
}

}  // namespace

// Takes the stage result apart by moving its nodes, index and edges out. Both size checks come
// first, so an oversized input throws before anything is moved.
FragmentGraph build_fragment_graph(EdgeStageResult result, AdjacencyRows rows, RunState* run) {
  const RunStop stopped{run};
  check_fits_u32(result.nodes.size(), "nodes");
  check_fits_u32(result.edges.size(), "edges");
  FragmentGraph graph;
  auto table = std::make_shared<NodeTable>();
  table->nodes = std::move(result.nodes);
  table->index = std::move(result.node_index);
  graph.node_table = table;
  const size_t n = table->nodes.size();
  // A stopped run leaves the graph with its nodes and no rows, not ready.
  if (stopped()) return graph;

  CsrAdjacency forward, reverse;
  forward.node_count = reverse.node_count = n;
  {
    // The edges are moved into this block so that they are freed at its end, before the reverse
    // rows need memory of their own.
    std::vector<WeightedEdge> edges = std::move(result.edges);
    const size_t count = edges.size();
    // The entry lists are sized for every edge (each zeroed on a thread of
    // its own) beside the grouping; the rows then cut them to the usable
    // edges.
    std::vector<size_t> runs;
    // The three tasks touch separate vectors, so they need no locking.
    tbb::parallel_invoke([&] { runs = source_runs(edges, n, stopped); }, [&] { forward.targets.resize(count); },
                         [&] { forward.weights.resize(count); });
    if (stopped()) return graph;
    forward_rows(edges, runs, forward, graph.edge_keys, stopped);
  }
  // A stop during the rows may leave keys already sized but not filled. They belong to the graph
  // and must be cleared; the forward rows are local and go away by themselves.
  if (stopped()) {
    graph.edge_keys.clear();
    return graph;
  }
  forward.node_table = table;
  reverse.node_table = table;
  if (rows == AdjacencyRows::ForwardAndReverse) {
    reverse_rows(forward, reverse);
    fill_row_sums(forward);
    fill_row_sums(reverse);
  } else {
    reverse.node_count = 0;
    // A single 0 is the valid offset list of an adjacency with no rows.
    reverse.offsets.assign(1, 0);
  }
  graph.adjacency = CsrPair{std::move(forward), std::move(reverse)};
  graph.edge_keys_sorted = true;
  graph.ready = true;

  // The statistics as the stage computed them.
  static_cast<EdgeStageStats&>(graph) = std::move(static_cast<EdgeStageStats&>(result));
  return graph;
}

CsrAdjacency build_csr(const AdjacencyMap& adjacency, const std::vector<FragmentId>& nodes,
                       const FragmentIdIndex& node_index) {
  auto table = std::make_shared<NodeTable>();
  table->nodes = nodes;
  table->index = node_index;
  return build_csr(adjacency, std::move(table));
}

// Walks the nodes in table order and looks up each one's row in the map. Weights are kept as
// given, including zero and negative ones, unlike in the graph build.
CsrAdjacency build_csr(const AdjacencyMap& adjacency, std::shared_ptr<const NodeTable> table) {
  const size_t n = table->nodes.size();
  check_fits_u32(n, "nodes");
  size_t upper = 0;
  // An upper bound only, since targets missing from the table are skipped later.
  for (const auto& [source, row] : adjacency) upper += row.size();
  check_fits_u32(upper, "edges");

  CsrAdjacency csr;
  csr.node_count = n;
  csr.offsets.assign(n + 1, 0);
  csr.targets.reserve(upper);
  csr.weights.reserve(upper);
  std::vector<std::pair<uint32_t, double>> row_entries;
  for (size_t i = 0; i < n; ++i) {
    auto it = adjacency.find(table->nodes[i]);
    if (it != adjacency.end()) {
      row_entries.clear();
      for (const auto& [target, weight] : it->second) {
        auto t = table->index.find(target);
        if (t != table->index.end()) row_entries.emplace_back(t->second, weight);
      }
      // The row is sorted by node number so that the result doesn't depend on the map's iteration
      // order.
      std::sort(row_entries.begin(), row_entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [target, weight] : row_entries) {
        csr.targets.push_back(target);
        csr.weights.push_back(weight);
      }
    }
    // Written for nodes without a row in the map as well, which gives them an empty row.
    csr.offsets[i + 1] = static_cast<uint32_t>(csr.targets.size());
  }
  csr.node_table = std::move(table);
  fill_row_sums(csr);
  return csr;
}

// Binary search over the keys, which must be sorted by source, then target. When several edges
// join the same pair, the first of them answers.
std::optional<EdgeCategory> edge_category_between(const FragmentGraph& graph, const FragmentId& from,
                                                   const FragmentId& to) {
  const auto& index = graph.node_index();
  auto f = index.find(from);
  if (f == index.end()) return std::nullopt;
  auto t = index.find(to);
  if (t == index.end()) return std::nullopt;
  auto it = std::lower_bound(graph.edge_keys.begin(), graph.edge_keys.end(), std::make_pair(f->second, t->second),
                             [](const EdgeKey& k, const std::pair<uint32_t, uint32_t>& p) {
                               return k.source != p.first ? k.source < p.first : k.target < p.second;
                             });
  // The search stops at the first key not below the pair, which may belong to another pair or be
  // the end.
  if (it == graph.edge_keys.end() || it->source != f->second || it->target != t->second) return std::nullopt;
  return it->category;
}

// Scans the source's forward row and returns the first match, so the cost grows with that row's
// length. There is no answer when the graph has no adjacency or either id is not a node.
std::optional<double> edge_weight_between(const FragmentGraph& graph, const FragmentId& from, const FragmentId& to) {
  if (!graph.adjacency) return std::nullopt;
  const CsrAdjacency& forward = graph.adjacency->forward;
  const auto& index = forward.node_index();
  auto f = index.find(from);
  if (f == index.end()) return std::nullopt;
  auto t = index.find(to);
  if (t == index.end()) return std::nullopt;
  // Reading a row does no bounds check of its own, so a row number past the end must be turned
  // away first.
  if (f->second >= forward.node_count) return std::nullopt;
  const auto targets = forward.row_targets(f->second);
  for (size_t i = 0; i < targets.size(); ++i)
    if (targets[i] == t->second) return forward.weights[forward.offsets[f->second] + i];
  return std::nullopt;
}

}  // namespace quorvel
