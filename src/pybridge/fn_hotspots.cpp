// hotspots(pg, top=10, edge_types=None): the files that link to the most other
// files, as (path, score, {"out_degree": n}) tuples, best first.
#include "graph/hotspots.h"
#include "pybridge/bodies.h"
#include "pybridge/graph_args.h"

namespace quorvel::py {

PyRef fn_hotspots(const ParsedArgs& args) {
  const ProjectGraph* project = project_graph_arg(args);
  if (!project) return {};
  const std::optional<CategoryFilter> filter = edge_filter_arg(args);
  if (!filter) return {};
  // The filter is already validated here, so a bad edge_types argument fails before any graph
  // work.
  const std::vector<Hotspot> records = compute_hotspots(*project, args.count("top"), *filter);
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return {};
  for (size_t i = 0; i < records.size(); ++i) {
    const Hotspot& h = records[i];
    // Each record gets its own dictionary, so changing one result's details leaves the others
    // alone.
    PyRef details = PyRef::steal(PyDict_New());
    if (!details) return {};
    PyRef degree = PyRef::steal(PyLong_FromUnsignedLong(h.out_degree));
    if (!degree || PyDict_SetItemString(details.get(), "out_degree", degree.get()) < 0) return {};
    PyRef path = py_str(h.path);
    PyRef score = PyRef::steal(PyFloat_FromDouble(h.score));
    if (!path || !score) return {};
    // PyTuple_Pack adds its own references, so the three PyRefs still release theirs. A path
    // "a.py" with score 0.5 and out-degree 4 gives ("a.py", 0.5, {"out_degree": 4}).
    PyObject* tuple = PyTuple_Pack(3, path.get(), score.get(), details.get());
    if (!tuple) return {};
    // The raw tuple pointer is owned here and passes to the list, so no release follows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple);
  }
  return list;
}

}  // namespace quorvel::py
