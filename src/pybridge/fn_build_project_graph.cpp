// build_project_graph(root_dir): the whole project as one fragment graph, built
// without the interpreter lock and held by a new PyProjectGraph.
#include <memory>

#include "analytics/project_build.h"
#include "pybridge/binding.h"
#include "pybridge/bodies.h"
#include "pybridge/classes.h"
#include "pybridge/errors.h"

namespace quorvel::py {

PyRef fn_build_project_graph(const ParsedArgs& args) {
  const std::string root_dir = args.str("root_dir");
  // The free memory is handed back after a whole build only: after a cancel
  // the call answers at once, and what the stopped build freed stays with
  // the allocator for the next call (its release, or its own reuse), not
  // handed back page by page on the cancelled call's time.
  Result<ProjectGraph> built = without_gil([&] {
    Result<ProjectGraph> out = build_project_graph(root_dir);
    if (out) release_free_memory();
    return out;
  });
  if (!built) return error_to_py_exception(built.error());
  return wrap_native(PyClass::ProjectGraph, std::make_unique<NativeBox<ProjectGraph>>(std::move(*built)));
}

}  // namespace quorvel::py
