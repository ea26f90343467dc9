#pragma once
// The ego scorer's walk: from each seed a breadth-first walk of at most the
// graph depth over edges in both directions, keeping per node the strongest
// product of edge weights along its shortest walks.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "graph/fragment_graph.h"
#include "scoring/scored_state.h"
#include "types/fragment.h"

namespace quorvel {

struct EgoSeed {
  uint32_t node;
  double weight;
};

struct EgoReach {
  uint32_t node;
  uint32_t hops;
  double value;
};

// One walk per seed (in parallel), each listing its reached nodes in
// ascending node order; results in seed order.
std::vector<std::vector<EgoReach>> ego_neighbourhood(std::span<const EgoSeed> seeds, const CsrAdjacency& forward,
                                                     const CsrAdjacency& reverse, uint64_t graph_depth);

// The ego scores over a built graph: the seeds' walks merged with the
// per-hop decay, then the lexical bonus of scored non-core fragments that
// share identifiers with the core fragments.
ScoreMap ego_scores(const FragmentGraph& graph, const FragmentIdMap<double>& seed_map,
                    std::span<const Fragment> fragments, const CoreSet& core, uint64_t graph_depth);

}  // namespace quorvel
