#pragma once
// The module's five classes. Each is a heap type named "builtins.<Name>",
// built on first use and kept for the life of the process; none can be
// subclassed, none has weak references, an instance dictionary or GC support.
// The four classes other than CancelToken cannot be instantiated from the
// host: their instances wrap a native value made by the engine.
#include <cstdint>
#include <memory>

#include "pybridge/binding.h"
#include "pybridge/py_ref.h"

namespace quorvel::py {

enum class PyClass : uint8_t { ScoredState, CancelToken, ProjectGraph, QuotientGraph, ModuleMetrics };

// The class's bare name ("PyScoredState").
const char* class_name(PyClass cls);
// Borrowed; null with an exception set when the type cannot be created.
PyObject* class_type(PyClass cls);

// A native value held by an instance of one of the four engine classes; the
// concrete value is a subclass (see NativeBox) chosen by the code that wraps it.
struct NativeValue {
  virtual ~NativeValue() = default;
};
template <class T>
struct NativeBox : NativeValue {
  explicit NativeBox(T v) : value(std::move(v)) {}
  T value;
};

// The instance layout of the four engine classes.
struct NativeObject {
  PyObject_HEAD
  NativeValue* value;
};

// A new instance of `cls` (not CancelToken) owning `value`; null PyRef with an
// exception set on failure (the value is then dropped).
PyRef wrap_native(PyClass cls, std::unique_ptr<NativeValue> value);

// Sets TypeError "'<Class>' object holds no native value".
void raise_no_native_value(PyClass cls);

// The native value of an instance of `cls`, or null when `obj` is not one
// (or, which no instance made by the engine is, holds none).
NativeValue* native_value(PyObject* obj, PyClass cls);
// The native value as T; null with TypeError set when `obj` holds no T, so a
// body can `if (!value) return {};`.
template <class T>
T* native_as(PyObject* obj, PyClass cls) {
  auto* box = dynamic_cast<NativeBox<T>*>(native_value(obj, cls));
  if (!box) {
    raise_no_native_value(cls);
    return nullptr;
  }
  return &box->value;
}

// A getter or slot body: runs `read(const T&)` (returning a new reference or
// null with an exception set) on the native value of `self` inside the entry
// bookkeeping.
template <class T, class F>
PyObject* read_native(PyObject* self, PyClass cls, F&& read) {
  EntryGuard guard;
  if (!guard.ok()) return nullptr;
  const T* value = native_as<T>(self, cls);
  if (!value) return nullptr;
  return read(*value);
}

// tp_dealloc of the engine classes: drops the native value, then frees the
// object through the type's free slot and releases the heap type.
void native_dealloc(PyObject* self);
// The same for the classes whose value can be large (a project graph, a
// scored state: a quarter of a second to free on a large repository): the
// object is freed first, then the value is dropped with the interpreter lock
// released, so that the host's other threads run meanwhile.
void native_dealloc_unlocked(PyObject* self);
// Run without the lock at the start of each such drop, before the value
// goes; set by the test module only (null: none).
void set_unlocked_drop_hook(void (*hook)());

// The type specification of each class; each lives in its own file
// (cls_<name>.cpp) together with the class's properties and methods.
PyType_Spec& scored_state_spec();
PyType_Spec& cancel_token_spec();
PyType_Spec& project_graph_spec();
PyType_Spec& quotient_graph_spec();
PyType_Spec& module_metrics_spec();

// Every class is immutable: the host cannot replace `__new__` (and so make an
// instance without a native value) or a method shared by every user.
constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
// Flags of the engine classes that the host cannot instantiate.
constexpr unsigned long kNativeClassFlags = kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace quorvel::py
