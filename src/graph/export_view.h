#pragma once
// The flat, ordered picture of a project graph at a level from which the
// graph JSON and GraphML documents are written: at the fragment level every
// fragment and fragment edge, at the file and directory levels the groups and
// group edges of the quotient graph.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "graph/project_graph.h"
#include "graph/quotient.h"

namespace quorvel {

struct ExportNode {
  std::string id;
  std::string label;
  std::string path;
  std::string lines;
  std::string kind;
  std::string symbol;
  uint32_t token_count = 0;
};

struct ExportEdge {
  std::string source;
  std::string source_symbol;
  std::string target;
  std::string target_symbol;
  std::string category;
  double weight = 0.0;
};

struct GraphExportView {
  std::string name;
  std::string type = "project_graph";
  std::vector<ExportNode> nodes;
  std::vector<ExportEdge> edges;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
};

GraphExportView build_graph_export_view(const ProjectGraph& project, QuotientLevel level);

}  // namespace quorvel
