#include "pybridge/classes.h"

#include <atomic>
#include <memory>
#include <utility>

#include "pybridge/once.h"

namespace quorvel::py {
namespace {

constexpr int kClassCount = 5;

int index_of(PyClass cls) { return static_cast<int>(cls); }

}  // namespace

const char* class_name(PyClass cls) {
  static constexpr const char* kNames[kClassCount] = {"PyScoredState", "CancelToken", "PyProjectGraph",
                                                      "PyQuotientGraph", "PyModuleMetrics"};
  return kNames[index_of(cls)];
}

PyObject* class_type(PyClass cls) {
  static std::atomic<PyObject*> cached[kClassCount];
  return get_or_create(cached[index_of(cls)], [cls] {
    switch (cls) {
      case PyClass::ScoredState:
        return PyType_FromSpec(&scored_state_spec());
      case PyClass::CancelToken:
        return PyType_FromSpec(&cancel_token_spec());
      case PyClass::ProjectGraph:
        return PyType_FromSpec(&project_graph_spec());
      case PyClass::QuotientGraph:
        return PyType_FromSpec(&quotient_graph_spec());
      case PyClass::ModuleMetrics:
        return PyType_FromSpec(&module_metrics_spec());
    }
    PyErr_SetString(PyExc_SystemError, "quorvel: unknown class");
    return static_cast<PyObject*>(nullptr);
  });
}

PyRef wrap_native(PyClass cls, std::unique_ptr<NativeValue> value) {
  PyObject* type = class_type(cls);
  if (!type) return {};
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  // The classes forbid instantiation from the host, so allocate directly.
  PyObject* obj = tp->tp_alloc(tp, 0);
  if (!obj) return {};
  reinterpret_cast<NativeObject*>(obj)->value = value.release();
  return PyRef::steal(obj);
}

NativeValue* native_value(PyObject* obj, PyClass cls) {
  PyObject* type = class_type(cls);
  if (!type || reinterpret_cast<PyObject*>(Py_TYPE(obj)) != type) {
    PyErr_Clear();
    return nullptr;
  }
  return reinterpret_cast<NativeObject*>(obj)->value;
}

void raise_no_native_value(PyClass cls) {
  PyErr_Format(PyExc_TypeError, "'%s' object holds no native value", class_name(cls));
}

namespace {

// Frees the object and releases its heap type; returns the value it held.
std::unique_ptr<NativeValue> free_native_object(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  std::unique_ptr<NativeValue> value(std::exchange(reinterpret_cast<NativeObject*>(self)->value, nullptr));
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_slot(self);
  Py_DECREF(tp);
  return value;
}

std::atomic<void (*)()> g_unlocked_drop_hook{nullptr};

}  // namespace

void set_unlocked_drop_hook(void (*hook)()) { g_unlocked_drop_hook.store(hook); }

void native_dealloc(PyObject* self) { free_native_object(self); }

void native_dealloc_unlocked(PyObject* self) {
  std::unique_ptr<NativeValue> value = free_native_object(self);
  // While the interpreter finalizes there is no one left to run: the value
  // goes with the lock held, and no thread is released or parked.
  if (!value || interpreter_finalizing()) return;
  try {
    without_gil([&] {
      if (void (*hook)() = g_unlocked_drop_hook.load()) hook();
      value.reset();
    });
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // No thread for the release when this one's stack is small: it goes
    // with the lock held.
    value.reset();
  }
}

}  // namespace quorvel::py
