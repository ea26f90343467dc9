#pragma once
// Hotspots: the files of a project graph ranked by how many other files
// their fragments link to.
#include <cstdint>
#include <string>
#include <vector>

#include "graph/project_graph.h"
#include "graph/quotient.h"

namespace quorvel {

struct Hotspot {
  std::string path;  // relative to the graph's root
  double score = 0.0;  // out_degree / the largest out_degree x 0.5, four decimals
  uint32_t out_degree = 0;  // distinct other files linked to
};

// Best first (score, then path bytes); at most `top` records; empty when no
// admitted edge joins two different files.
std::vector<Hotspot> compute_hotspots(const ProjectGraph& project, uint64_t top, const CategoryFilter& filter);

}  // namespace quorvel
