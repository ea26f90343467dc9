// coupling_metrics(pg, level="directory", edge_types=None): one
// PyModuleMetrics per module, by module name.
#include <memory>

#include "analytics/coupling.h"
#include "pybridge/bodies.h"
#include "pybridge/classes.h"
#include "pybridge/graph_args.h"

namespace quorvel::py {

PyRef fn_coupling_metrics(const ParsedArgs& args) {
  const ProjectGraph* project = project_graph_arg(args);
  if (!project) return {};
  // The level is checked before the categories.
  const std::optional<QuotientLevel> level = level_arg(args);
  if (!level) return {};
  const std::optional<CategoryFilter> filter = edge_filter_arg(args);
  if (!filter) return {};
  // Runs with the interpreter lock held, unlike the build functions that release it.
  std::vector<ModuleMetrics> metrics = compute_coupling_metrics(*project, *level, *filter);
  // The list starts with null slots, and no modules give an empty list.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(metrics.size())));
  if (!list) return {};
  for (size_t i = 0; i < metrics.size(); ++i) {
    PyRef item = wrap_native(PyClass::ModuleMetrics, std::make_unique<NativeBox<ModuleMetrics>>(std::move(metrics[i])));
    // Leaving early drops the list with the items set so far; list deallocation accepts the slots
    // that are still null.
    if (!item) return {};
    // PyList_SET_ITEM steals the reference, hence release(); keeping it in item would free the
    // object twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

}  // namespace quorvel::py
