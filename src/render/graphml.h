#pragma once
// The GraphML document of a graph export view.
#include <string>
#include <string_view>

#include "graph/export_view.h"

namespace quorvel {

// The GraphML document of the view. Never fails. Attribute values (the graph,
// node and edge ids) also carry tab and line feed as references, so that a
// reader gets the ids back unchanged.
std::string write_graphml(const GraphExportView& view);

}  // namespace quorvel
