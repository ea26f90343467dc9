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

}  // namespace quorvel
