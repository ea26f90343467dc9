// The PyQuotientGraph class: an opaque holder of the engine's native value.
#include "pybridge/classes.h"

namespace quorvel::py {

PyType_Spec& quotient_graph_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"builtins.PyQuotientGraph", sizeof(NativeObject), 0, kNativeClassFlags, slots};
  return spec;
}

}  // namespace quorvel::py
