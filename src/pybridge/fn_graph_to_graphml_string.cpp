// graph_to_graphml_string(pg, level="fragment"): the export view of the project
// graph at the level as GraphML.
#include "pybridge/bodies.h"
#include "pybridge/graph_args.h"
#include "render/graphml.h"

namespace quorvel::py {

PyRef fn_graph_to_graphml_string(const ParsedArgs& args) {
  const std::optional<GraphExportView> view = export_view_arg(args);
  if (!view) return {};
  return py_str(write_graphml(*view));
}

}  // namespace quorvel::py
