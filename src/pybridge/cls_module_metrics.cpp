// The PyModuleMetrics class: one module's coupling metrics, as six read-only
// attributes.
#include "analytics/coupling.h"
#include "pybridge/classes.h"

namespace quorvel::py {
namespace {

// Shared path of the getters below: read_native gets both the C++ type and the class id, and the
// two must agree, because fn_coupling_metrics stores a NativeBox<ModuleMetrics> under this same
// id. The body receives the metrics by const reference and returns a new Python reference, or null
// with an exception set.
template <class F>
PyObject* read(PyObject* self, F&& body) {
  return read_native<ModuleMetrics>(self, PyClass::ModuleMetrics, std::forward<F>(body));
}

PyObject* get_name(PyObject* self, void*) {
  // release() hands the new string's reference to the interpreter; otherwise the temporary PyRef
  // would drop it before the getter returns.
  return read(self, [](const ModuleMetrics& m) { return py_str(m.name).release(); });
}
PyObject* get_cohesion(PyObject* self, void*) {
  return read(self, [](const ModuleMetrics& m) { return PyFloat_FromDouble(m.cohesion); });
}
PyObject* get_coupling(PyObject* self, void*) {
  return read(self, [](const ModuleMetrics& m) { return PyFloat_FromDouble(m.coupling); });
}
PyObject* get_instability(PyObject* self, void*) {
  return read(self, [](const ModuleMetrics& m) { return PyFloat_FromDouble(m.instability); });
}
PyObject* get_fan_in(PyObject* self, void*) {
  return read(self, [](const ModuleMetrics& m) { return PyLong_FromUnsignedLong(m.fan_in); });
}
PyObject* get_fan_out(PyObject* self, void*) {
  return read(self, [](const ModuleMetrics& m) { return PyLong_FromUnsignedLong(m.fan_out); });
}

// The second function slot of each entry, the setter, is null, so assigning to an attribute raises
// AttributeError. The all-null entry ends the table and must stay last.
PyGetSetDef kGetSet[] = {
    {"name", get_name, nullptr, nullptr, nullptr},
    {"cohesion", get_cohesion, nullptr, nullptr, nullptr},
    {"coupling", get_coupling, nullptr, nullptr, nullptr},
    {"instability", get_instability, nullptr, nullptr, nullptr},
    {"fan_in", get_fan_in, nullptr, nullptr, nullptr},
    {"fan_out", get_fan_out, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyType_Spec& module_metrics_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc)},
      {Py_tp_getset, kGetSet},
      {0, nullptr},
  };
  // The text before the last dot becomes the type's __module__, so Python shows the class as
  // belonging to builtins.
  static PyType_Spec spec = {"builtins.PyModuleMetrics", sizeof(NativeObject), 0, kNativeClassFlags, slots};
  return spec;
}

}  // namespace quorvel::py
