// The PyScoredState class: an opaque holder of one analysis's scored state,
// bound to the thread that made it. Released on another thread, it reports an
// unraisable RuntimeError and keeps the state allocated rather than touching
// it from a thread it does not belong to.
#include "pybridge/classes.h"
#include "pybridge/scored_state_value.h"

namespace quorvel::py {

namespace {

void scored_state_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<NativeObject*>(self);
  auto* value = dynamic_cast<ScoredStateValue*>(object->value);
  if (value && value->owner != std::this_thread::get_id()) {
    PyErr_SetString(PyExc_RuntimeError, kScoredStateReleasedElsewhere);
    PyErr_WriteUnraisable(nullptr);
    object->value = nullptr;  // left allocated for the life of the process
  }
  native_dealloc(self);
}

}  // namespace

PyType_Spec& scored_state_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(scored_state_dealloc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"builtins.PyScoredState", sizeof(NativeObject), 0, kNativeClassFlags, slots};
  return spec;
}

}  // namespace quorvel::py
