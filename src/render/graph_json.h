#pragma once
// The graph JSON document of a graph export view.
#include <string>

#include "graph/export_view.h"

namespace quorvel {

// Two-space indentation, keys in a fixed order, non-ASCII text unescaped,
// weights by the shared float formatter (null when not finite), ending with
// a newline.
std::string write_graph_json(const GraphExportView& view);

}  // namespace quorvel
