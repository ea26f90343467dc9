// CancelToken: the host's handle on a shared cancel flag. `scope(work)` puts
// the flag in the calling thread's slot while `work` runs, so every run started
// there sees `cancel()` from any thread at its next poll.
#include <new>

#include "pybridge/args.h"
#include "pybridge/binding.h"
#include "pybridge/classes.h"
#include "resource/cancel.h"

namespace quorvel::py {
namespace {

// The interpreter allocates this as raw bytes and runs no C++ constructor or destructor on it, so
// `token_new` must construct `flag` in place and `token_dealloc` must destroy it.
struct CancelTokenObject {
  PyObject_HEAD
  CancelFlagPtr flag;
};

CancelFlagPtr& flag_of(PyObject* self) { return reinterpret_cast<CancelTokenObject*>(self)->flag; }

const FunctionSpec kNewSpec{"CancelToken.__new__", {}};

constexpr Param kScopeParams[] = {{"work", Conv::Object, required()}};
const FunctionSpec kScopeSpec{"CancelToken.scope", kScopeParams};

PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return enter([&]() -> PyRef {
    ParsedArgs parsed;
    if (!parse_args_tuple(kNewSpec, args, kwargs, parsed)) return {};
    // Made before the object: if this allocation throws, there is no token yet to clean up, and
    // the trap in `enter` raises MemoryError.
    CancelFlagPtr flag = std::make_shared<CancelFlag>();
    PyRef self = PyRef::steal(type->tp_alloc(type, 0));
    if (!self) return {};
    new (&flag_of(self.get())) CancelFlagPtr(std::move(flag));
    return self;
  });
}

void token_dealloc(PyObject* self) {
  // Read now because `self` is gone once the free slot has run.
  PyTypeObject* tp = Py_TYPE(self);
  // tp_alloc zeroed the object, so a half-built token holds an empty pointer.
  flag_of(self).~CancelFlagPtr();
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_slot(self);
  // An instance of a heap type owns a reference to its type; without this drop each token would
  // leak one.
  Py_DECREF(tp);
}

PyObject* token_cancel(PyObject* self, PyObject*) {
  EntryGuard guard;
  if (!guard.ok()) return nullptr;
  if (const CancelFlagPtr& flag = flag_of(self)) flag->cancel();
  Py_RETURN_NONE;
}

PyObject* token_cancelled(PyObject* self, void*) {
  EntryGuard guard;
  if (!guard.ok()) return nullptr;
  const CancelFlagPtr& flag = flag_of(self);
  return PyBool_FromLong(flag && flag->is_cancelled());
}

PyObject* token_scope(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return enter([&]() -> PyRef {
    ParsedArgs parsed;
    const Py_ssize_t positional = PyVectorcall_NARGS(nargs);
    // Keyword values follow the positional ones in `args`: `scope(work=f)` arrives with positional
    // 0, so the keyword values start at args + 0 and f is args[0].
    if (!parse_args(kScopeSpec, args, positional, kwnames, args + positional, parsed)) return {};
    PyObject* work = parsed.object("work");
    // Lives until the call's result is formed, so the scope ends after `work` whether it returns
    // or raises; a raise comes back as null with the exception left set.
    CancelTokenScope installed(flag_of(self));
    return PyRef::steal(PyObject_CallNoArgs(work));
  });
}

using FastCallWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// `scope` is stored through a generic function pointer; its METH_FASTCALL | METH_KEYWORDS flags
// make the interpreter call it with four arguments, so flags and signature must change together.
PyMethodDef kMethods[] = {
    {"cancel", token_cancel, METH_NOARGS, "cancel($self)\n--\n\n"},
    {"scope", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(static_cast<FastCallWithKeywords>(token_scope))),
     METH_FASTCALL | METH_KEYWORDS, "scope($self, work)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes `cancelled` read-only.
PyGetSetDef kGetSet[] = {
    {"cancelled", token_cancelled, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "CancelToken()\n--\n\n"
    "A withdrawable request: `scope(fn)` runs `fn` so that every pipeline it\n"
    "starts on this thread stops at its next poll, and every git child it is\n"
    "waiting on is killed, once `cancel()` is called from any thread. The MCP\n"
    "server cancels on its own deadline and on the client's cancellation, so a\n"
    "worker it abandons does not run on to completion.";

}  // namespace

PyType_Spec& cancel_token_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, reinterpret_cast<void*>(token_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(token_dealloc)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kGetSet},
      {0, nullptr},
  };
  // Uses kClassFlags, not kNativeClassFlags, because the host creates tokens itself.
  static PyType_Spec spec = {"builtins.CancelToken", sizeof(CancelTokenObject), 0, kClassFlags, slots};
  return spec;
}

}  // namespace quorvel::py
