// The PyQuotientGraph class: holds the QuotientGraph that quotient_graph made;
// read-only group and group-edge counts.
#include "graph/quotient.h"
#include "pybridge/classes.h"

namespace quorvel::py {
namespace {

// Binds both getters to one pair of C++ type and class id, so a new getter cannot name a
// mismatched pair.
template <class F>
PyObject* read(PyObject* self, F&& body) {
  return read_native<QuotientGraph>(self, PyClass::QuotientGraph, std::forward<F>(body));
}

PyObject* get_node_count(PyObject* self, void*) {
  // Nodes of the quotient are its groups, so this is the number of groups, not of the fragments
  // inside them.
  return read(self, [](const QuotientGraph& q) { return PyLong_FromSize_t(q.groups.size()); });
}
PyObject* get_edge_count(PyObject* self, void*) {
  return read(self, [](const QuotientGraph& q) { return PyLong_FromSize_t(q.edges.size()); });
}

PyGetSetDef kGetSet[] = {
    {"node_count", get_node_count, nullptr, nullptr, nullptr},
    {"edge_count", get_edge_count, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Returns the same static spec at every call; its slots and getter table are static too, so the
// pointers in it stay valid.
PyType_Spec& quotient_graph_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc)},
      {Py_tp_getset, kGetSet},
      {0, nullptr},
  };
  static PyType_Spec spec = {"builtins.PyQuotientGraph", sizeof(NativeObject), 0, kNativeClassFlags, slots};
  return spec;
}

}  // namespace quorvel::py
