// The PyScoredState class: an opaque holder of one analysis's scored state,
// bound to the thread that made it. Released on another thread, it reports an
// unraisable RuntimeError and keeps the state allocated rather than touching
// it from a thread it does not belong to.
#include "pybridge/classes.h"
#include "pybridge/scored_state_value.h"

namespace quorvel::py {

namespace {

// Sets the pending exception aside for the life of the object and puts it
// back: a release can come while an exception is propagating (the object
// dropped from an unwinding frame's value stack), and the report must neither
// replace nor clear that exception.
class PendingExceptionKept {
 public:
  PendingExceptionKept() {
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &exc_, &tb_);
#endif
  }
  ~PendingExceptionKept() {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc_);
#else
    PyErr_Restore(type_, exc_, tb_);
#endif
  }
  PendingExceptionKept(const PendingExceptionKept&) = delete;
  PendingExceptionKept& operator=(const PendingExceptionKept&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* exc_ = nullptr;
  PyObject* tb_ = nullptr;
};

void scored_state_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<NativeObject*>(self);
  auto* value = dynamic_cast<ScoredStateValue*>(object->value);
  if (value && value->owner != std::this_thread::get_id()) {
    PendingExceptionKept pending;
    PyErr_SetString(PyExc_RuntimeError, kScoredStateReleasedElsewhere);
    PyErr_WriteUnraisable(nullptr);
    object->value = nullptr;  // left allocated for the life of the process
  }
  native_dealloc_unlocked(self);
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
