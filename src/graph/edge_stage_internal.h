#pragma once
// The test seams of graph/edge_stage.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include <array>

#include "graph/edge_stage.h"

namespace quorvel {

// The per-node out-edge cap: QUORVEL_MAX_EDGES_PER_NODE as "+"? digits, else
// (unset, malformed, overflowing or 0) 64. Read at each call.
uint64_t max_edges_per_node();

// Runs every pair on the worker pool and returns one translated edge list per
// pair, in pair order. The builders run with the node numbering of `nodes`
// installed, so that their edge maps hand over node numbers. A pair is
// skipped (empty list, no trace line, no contributions) when the run has
// expired, is cancelled, has met its deadline, or has already passed its edge
// budget.
std::vector<std::vector<IndexedEdge>> run_edge_builders(std::span<const BuilderPair> pairs,
                                                        std::span<const Fragment> fragments, RepoRoot root,
                                                        std::span<const FragmentId> nodes,
                                                        const FragmentIdIndex& node_index,
                                                        const RunPtr& run);

// The distinct ids, sorted, and their positions. A run given is polled
// between the steps and every few thousand ids; once it stops, both are left
// empty.
void number_nodes(std::span<const Fragment> fragments, std::vector<FragmentId>& nodes,
                  FragmentIdIndex& node_index, RunState* run = nullptr);

// The nearest-rank 95th percentile of the non-zero in-degrees (0 when none).
double in_degree_p95(std::span<const uint32_t> in_degrees);

// The distinct pairs of the builders' translated edge lists (in flat-list
// order, the fallback filter applied) weighted, merged into one edge per pair
// and capped per source: ordered by source, weight descending, target.
struct MergedEdges {
  std::vector<WeightedEdge> edges;
  std::vector<uint32_t> out_degrees;  // distinct targets per node, before any cap
  std::array<uint64_t, kEdgeCategoryCount> distinct{};  // distinct pairs per category
};
// A run given is polled as the sources are merged: once it stops, the
// result is empty.
MergedEdges merge_weigh_and_cap(std::vector<std::vector<IndexedEdge>> lists, std::span<const BuilderInfo> table,
                                const std::vector<FragmentId>& nodes, uint64_t cap, RunState* run = nullptr);

}  // namespace quorvel
