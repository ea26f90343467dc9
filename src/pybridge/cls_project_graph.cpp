// The PyProjectGraph class: holds the ProjectGraph that build_project_graph
// made; read-only counts, the root and a short representation.
#include <string>

#include "graph/project_graph.h"
#include "pybridge/classes.h"

namespace quorvel::py {
namespace {

// Shared path of the getters and of graph_repr. The type and the class id must match what
// fn_build_project_graph wraps, a NativeBox<ProjectGraph> under PyClass::ProjectGraph.
template <class F>
PyObject* read(PyObject* self, F&& body) {
  return read_native<ProjectGraph>(self, PyClass::ProjectGraph, std::forward<F>(body));
}

PyObject* get_fragment_count(PyObject* self, void*) {
  // The count is asked of the graph at each access and returned as a new int; nothing is cached in
  // the Python object.
  return read(self, [](const ProjectGraph& g) { return PyLong_FromUnsignedLongLong(g.fragment_count()); });
}
PyObject* get_node_count(PyObject* self, void*) {
  return read(self, [](const ProjectGraph& g) { return PyLong_FromUnsignedLongLong(g.node_count()); });
}
PyObject* get_edge_count(PyObject* self, void*) {
  return read(self, [](const ProjectGraph& g) { return PyLong_FromUnsignedLongLong(g.edge_count()); });
}
PyObject* get_root_dir(PyObject* self, void*) {
  return read(self, [](const ProjectGraph& g) { return py_str(g.root_display()).release(); });
}

// Backs repr(): 3 fragments, 3 nodes and 5 edges give "ProjectGraph(fragments=3, nodes=3,
// edges=5)". The text says ProjectGraph although the type is named PyProjectGraph.
PyObject* graph_repr(PyObject* self) {
  return read(self, [](const ProjectGraph& g) {
    const std::string text = "ProjectGraph(fragments=" + std::to_string(g.fragment_count()) +
                             ", nodes=" + std::to_string(g.node_count()) +
                             ", edges=" + std::to_string(g.edge_count()) + ")";
    return py_str(text).release();
  });
}

// Null setters make the attributes read-only, and the all-null entry marks the end for the
// interpreter.
PyGetSetDef kGetSet[] = {
    {"fragment_count", get_fragment_count, nullptr, nullptr, nullptr},
    {"node_count", get_node_count, nullptr, nullptr, nullptr},
    {"edge_count", get_edge_count, nullptr, nullptr, nullptr},
    {"root_dir", get_root_dir, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyType_Spec& project_graph_spec() {
  // Static because the spec below keeps a pointer to this array after the call returns. The
  // release goes through native_dealloc_unlocked, as for PyScoredState, while the metrics and
  // quotient classes use native_dealloc. The zero slot ends the list.
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc_unlocked)},
      {Py_tp_getset, kGetSet},
      {Py_tp_repr, reinterpret_cast<void*>(graph_repr)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"builtins.PyProjectGraph", sizeof(NativeObject), 0, kNativeClassFlags, slots};
  return spec;
}

}  // namespace quorvel::py
