#pragma once
// A small summary of a project graph at a level: its size, density, the edges
// per category and the most-targeted nodes.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graph/project_graph.h"
#include "graph/quotient.h"

namespace quorvel {

struct InDegreeEntry {
  std::string label;
  uint64_t in_degree = 0;
};

struct GraphSummary {
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint64_t file_count = 0;  // distinct paths among the fragment ids, at every level
  double density = 0.0;     // edges / (nodes x (nodes - 1)); 0 below two nodes
  // Categories that occur, in category order.
  std::vector<std::pair<EdgeCategory, uint64_t>> edge_type_counts;
  // Nodes with incoming edges, most targeted first; at most top_n.
  std::vector<InDegreeEntry> top_in_degree;
};

GraphSummary summarize_graph(const ProjectGraph& project, uint64_t top_n, QuotientLevel level);

}  // namespace quorvel
