// The PyScoredState class: an opaque holder of one analysis's scored state.
// Its use is bound to the thread that made it (select_with_params checks);
// its release is not: the state is shared and never changed, so it is freed
// on whichever thread drops the last reference, as a project graph is.
#include "pybridge/classes.h"

namespace quorvel::py {

PyType_Spec& scored_state_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(native_dealloc_unlocked)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"builtins.PyScoredState", sizeof(NativeObject), 0, kNativeClassFlags, slots};
  return spec;
}

}  // namespace quorvel::py
