/*
 * Collapses the fragment graph into groups at the requested level, adds up the edge weight and
 * edge count entering and leaving each group, and turns these into ratios rounded to three places.
 * The per-group arrays are all indexed by position in the quotient graph's group list, and the
 * result comes out in name order.
 */
#include "analytics/coupling.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "util/rounding.h"

namespace quorvel {

std::vector<ModuleMetrics> compute_coupling_metrics(const ProjectGraph& project, QuotientLevel level,
                                                    const CategoryFilter& filter) {
  const QuotientGraph q = build_quotient_graph(project.graph, project.fragments, level, project.root_text(), filter);
  const size_t n = q.groups.size();
  std::vector<double> outgoing(n, 0.0);
  std::vector<double> incoming(n, 0.0);
  std::vector<uint32_t> fan_in(n, 0);
  std::vector<uint32_t> fan_out(n, 0);
  // Group edges are distinct ordered pairs, so each adds one to both fans.
  for (const QuotientEdge& edge : q.edges) {
    const uint32_t s = q.group_index.at(*edge.source);
    const uint32_t t = q.group_index.at(*edge.target);
    outgoing[s] += edge.weight;
    incoming[t] += edge.weight;
    fan_out[s] += 1;
    fan_in[t] += 1;
  }

  // Sorts positions rather than the groups, so the arrays filled above still line up.
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return *q.groups[a].name < *q.groups[b].name; });

  std::vector<ModuleMetrics> out;
  out.reserve(n);
  for (uint32_t i : order) {
    const QuotientNode& group = q.groups[i];
    ModuleMetrics m;
    m.name = *group.name;
    const double internal = group.internal_weight;
    const double external = outgoing[i] + incoming[i];
    const double total = internal + external;
    // With internal weight 6, outgoing 1 and incoming 3, cohesion is 0.6 and coupling 0.4. A group
    // without any weight keeps the default values.
    if (total > 0) {
      m.cohesion = round_places(internal / total, 3);
      m.coupling = round_places(external / total, 3);
    }
    m.fan_in = fan_in[i];
    m.fan_out = fan_out[i];
    // Widened to 64 bits so the sum cannot wrap to zero. One edge out and three in give 0.25.
    if (uint64_t{m.fan_in} + m.fan_out != 0)
      m.instability = round_places(static_cast<double>(m.fan_out) /
                                       (static_cast<double>(m.fan_in) + static_cast<double>(m.fan_out)),
                                   3);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace quorvel
