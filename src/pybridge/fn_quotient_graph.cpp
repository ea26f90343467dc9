// quotient_graph(pg, level="directory"): the project graph grouped by
// fragment, file or directory, held by a new PyQuotientGraph.
#include <memory>

#include "pybridge/bodies.h"
#include "pybridge/classes.h"
#include "pybridge/graph_args.h"

namespace quorvel::py {

PyRef fn_quotient_graph(const ParsedArgs& args) {
  const ProjectGraph* project = project_graph_arg(args);
  if (!project) return {};
  const std::optional<QuotientLevel> level = level_arg(args);
  if (!level) return {};
  QuotientGraph q =
      build_quotient_graph(project->graph, project->fragments, *level, project->root_text(), std::nullopt);
  return wrap_native(PyClass::QuotientGraph, std::make_unique<NativeBox<QuotientGraph>>(std::move(q)));
}

}  // namespace quorvel::py
