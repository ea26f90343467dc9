#pragma once
// Coupling metrics: for every module (a group of the quotient graph at a
// level) how much of its edge weight stays inside it, how much crosses its
// border, and how many other modules it reaches and is reached from.
#include <cstdint>
#include <string>
#include <vector>

#include "graph/project_graph.h"
#include "graph/quotient.h"

namespace quorvel {

struct ModuleMetrics {
  std::string name;
  double cohesion = 0.0;     // internal / (internal + external), three decimals
  double coupling = 0.0;     // external / (internal + external), three decimals
  double instability = 0.0;  // fan_out / (fan_in + fan_out), three decimals
  uint32_t fan_in = 0;
  uint32_t fan_out = 0;
};

// One record per module, by module name bytes.
std::vector<ModuleMetrics> compute_coupling_metrics(const ProjectGraph& project, QuotientLevel level,
                                                    const CategoryFilter& filter);

}  // namespace quorvel
