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
  Result<ProjectGraph> built = without_gil_then_release([&] { return build_project_graph(root_dir); });
  if (!built) return error_to_py_exception(built.error());
  return wrap_native(PyClass::ProjectGraph, std::make_unique<NativeBox<ProjectGraph>>(std::move(*built)));
}

}  // namespace quorvel::py
