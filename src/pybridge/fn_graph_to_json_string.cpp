// graph_to_json_string(pg, level="fragment"): the export view of the project
// graph at the level as the graph JSON document.
#include "pybridge/bodies.h"
#include "pybridge/graph_args.h"
#include "render/graph_json.h"

namespace quorvel::py {

PyRef fn_graph_to_json_string(const ParsedArgs& args) {
  const std::optional<GraphExportView> view = export_view_arg(args);
  if (!view) return {};
  return py_str(write_graph_json(*view));
}

}  // namespace quorvel::py
