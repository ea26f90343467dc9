#pragma once
// One personalized PageRank estimate over one direction of the fragment
// graph, by the FIFO residual push: residual mass starts on the seeds in
// proportion to their changed-line mass; pushing a node keeps (1 - alpha) of
// its residual as its estimate and hands alpha on along its row, in
// proportion to the edge weights.
#include <cstdint>
#include <vector>

#include "graph/fragment_graph.h"
#include "scoring/scored_state.h"

namespace quorvel {

struct PushResult {
  std::vector<double> estimate;  // per node index
  uint64_t pushes = 0;
  bool truncated = false;  // the budget or the run stopped it with work left
};

// `mass` is the seeds' changed-line mass (none: equal shares). Stops when no
// node holds a residual of at least `epsilon`, when min(max_pushes,
// pushes_per_node x n) pushes are done, or when the thread's current run
// says stop (looked at every 4096 seed lookups, before the first push and
// every 4096 pushes; a stop before the first push leaves every estimate 0).
PushResult ppr_push(const CsrAdjacency& adjacency, const CoreSet& core, const FlatFragmentIdMap<double>* mass,
                    double alpha, double epsilon);

}  // namespace quorvel
