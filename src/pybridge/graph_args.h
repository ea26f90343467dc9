#pragma once
// The arguments shared by the graph functions: the project graph held by a
// PyProjectGraph, the quotient level and the edge-category filter.
#include <optional>

#include "graph/export_view.h"
#include "graph/project_graph.h"
#include "graph/quotient.h"
#include "pybridge/args.h"

namespace quorvel::py {

// The ProjectGraph of the `pg` argument (borrowed for the call); null with
// TypeError set when the object holds none.
const ProjectGraph* project_graph_arg(const ParsedArgs& args);

// The `level` argument; none with ValueError "unknown quotient level: <text>".
std::optional<QuotientLevel> level_arg(const ParsedArgs& args);

// The `edge_types` argument: None admits every edge, a list admits its
// categories (an empty list none); none with ValueError "unknown edge
// category: <entry>" for an entry that names no category.
std::optional<CategoryFilter> edge_filter_arg(const ParsedArgs& args);

// The export view of the `pg` argument at the `level` argument; none with
// the error of either argument set.
std::optional<GraphExportView> export_view_arg(const ParsedArgs& args);

}  // namespace quorvel::py
