// graph_summary(pg, top_n=10, level="fragment"): counts, density, edges per
// category and the most-targeted nodes, as a dict.
#include "graph/summary.h"
#include "pybridge/bodies.h"
#include "pybridge/graph_args.h"

namespace quorvel::py {

namespace {

// Sets `key` to a new object; false with the error set when either fails.
bool set_new(PyObject* dict, const char* key, PyRef value) {
  // The null test comes first, so a failed constructor never reaches the dictionary call.
  // PyDict_SetItemString takes its own reference, and value drops the other one on return.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

}  // namespace

PyRef fn_graph_summary(const ParsedArgs& args) {
  const ProjectGraph* project = project_graph_arg(args);
  if (!project) return {};
  const std::optional<QuotientLevel> level = level_arg(args);
  if (!level) return {};
  // The summary is a plain C++ value; everything after this line only converts it to Python
  // objects.
  const GraphSummary s = summarize_graph(*project, args.count("top_n"), *level);

  PyRef result = PyRef::steal(PyDict_New());
  if (!result) return {};
  PyObject* dict = result.get();
  // The || chain stops at the first failure, so no later object is created while an exception is
  // pending.
  if (!set_new(dict, "node_count", PyRef::steal(PyLong_FromUnsignedLongLong(s.node_count))) ||
      !set_new(dict, "edge_count", PyRef::steal(PyLong_FromUnsignedLongLong(s.edge_count))) ||
      !set_new(dict, "file_count", PyRef::steal(PyLong_FromUnsignedLongLong(s.file_count))) ||
      !set_new(dict, "density", PyRef::steal(PyFloat_FromDouble(s.density))))
    return {};

  PyRef counts = PyRef::steal(PyDict_New());
  if (!counts) return {};
  for (const auto& [category, n] : s.edge_type_counts) {
    // The copy into a std::string supplies the terminating NUL that the C key argument needs.
    const std::string key(edge_category_text(category));
    if (!set_new(counts.get(), key.c_str(), PyRef::steal(PyLong_FromUnsignedLongLong(n)))) return {};
  }
  // Attached only once filled; a failure in the loop above drops both dictionaries, so the caller
  // never sees a partial result.
  if (!set_new(dict, "edge_type_counts", std::move(counts))) return {};

  // Sized by the entries actually returned, which sets the loop's bound, rather than by the top_n
  // argument.
  PyRef top = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(s.top_in_degree.size())));
  if (!top) return {};
  for (size_t i = 0; i < s.top_in_degree.size(); ++i) {
    PyRef entry = PyRef::steal(PyDict_New());
    if (!entry || !set_new(entry.get(), "label", py_str(s.top_in_degree[i].label)) ||
        !set_new(entry.get(), "in_degree", PyRef::steal(PyLong_FromUnsignedLongLong(s.top_in_degree[i].in_degree))))
      return {};
    // The slot takes over the entry's reference, so entry must give it up.
    PyList_SET_ITEM(top.get(), static_cast<Py_ssize_t>(i), entry.release());
  }
  if (!set_new(dict, "top_in_degree", std::move(top))) return {};
  return result;
}

}  // namespace quorvel::py
