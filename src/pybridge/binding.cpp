#include "pybridge/binding.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "pybridge/once.h"
#include "resource/cancel.h"
#include "resource/env.h"
#include "util/immortal.h"
#include "util/thread_runtime.h"

namespace quorvel::py {
namespace {

thread_local long t_lock_count = 0;
// Set on the thread that runs the host's exit callbacks, which is the thread
// that goes on to finalize the interpreter.
thread_local bool t_finalizing_thread = false;
// Cleared by the tests to take the road of a thread that the interpreter ends.
thread_local bool t_parking_allowed = true;

// References dropped while the lock was not held; applied at the next entry.
// Immortal: a thread may still queue a release while the process exits.
std::mutex g_pool_mutex;
std::atomic<bool> g_pool_dirty{false};
std::vector<PyObject*>& pool() {
  static Immortal<std::vector<PyObject*>> queued;
  return *queued;
}

// Never returns: the interpreter is going away and this thread may not run
// Python again. Parked, the thread holds no lock and touches nothing; the
// process ends around it.
[[noreturn]] void park_forever() {
  for (;;) pause();
}

// Whether this thread may be parked: never the thread that finalizes, as far
// as it can be known (the one that ran the exit callbacks, and the process's
// initial thread, where the host normally finalizes); a thread that is not
// parked and is ended by the interpreter unwinds cleanly all the same.
bool may_park_this_thread() { return t_parking_allowed && !t_finalizing_thread && gettid() != getpid(); }

PyObject* mark_finalizing_thread(PyObject*, PyObject*) {
  t_finalizing_thread = true;
  Py_RETURN_NONE;
}

PyMethodDef g_mark_def = {"_quorvel_finalizing_thread", mark_finalizing_thread, METH_NOARGS, nullptr};

constexpr const char* kGenericPanic = "native code panicked";

}  // namespace

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void release_ref(PyObject* obj) {
  if (t_lock_count > 0) {
    Py_DECREF(obj);
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    pool().push_back(obj);
    g_pool_dirty.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory while queueing: the reference leaks rather than being
    // dropped without the lock.
  }
}

// Applies the releases queued in the pool. Requires the interpreter lock.
static void apply_pending_releases() {
  if (!g_pool_dirty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> drained;
  try {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    drained.swap(pool());
    g_pool_dirty.store(false, std::memory_order_release);
  } catch (...) {
    return;
  }
  for (PyObject* obj : drained) Py_DECREF(obj);
}

EntryGuard::EntryGuard() {
  if (!thread_runtime_ready()) {
    // Nothing on this thread may throw before that state is made.
    PyErr_NoMemory();
    return;
  }
  if (t_lock_count < 0) {
    // A broken count means an unbalanced guard somewhere: refuse the call
    // rather than take the host down.
    PyErr_SetString(PyExc_SystemError, "quorvel: corrupt interpreter-lock bookkeeping");
    return;
  }
  ++t_lock_count;
  ok_ = true;
  apply_pending_releases();
  // The host may have changed the environment since the last entry.
  refresh_environment_snapshot();
}

EntryGuard::~EntryGuard() {
  if (ok_) --t_lock_count;
}

GilRelease::GilRelease() : saved_count_(t_lock_count) {
  // Arguments were converted since the entry, which may have run Python code
  // that changed the environment; the lock still keeps it from changing now.
  refresh_environment_snapshot();
  t_lock_count = 0;
  state_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() noexcept(false) {
  if (state_) restore();
}

void GilRelease::restore() {
  if (!state_) return;
  if (interpreter_finalizing() && may_park_this_thread()) park_forever();
  PyEval_RestoreThread(std::exchange(state_, nullptr));
  t_lock_count = saved_count_;
  apply_pending_releases();
}

void release_free_memory() noexcept { malloc_trim(0); }

bool call_cancelled() noexcept {
  const CancelFlagPtr token = current_cancel_token();
  return token && token->is_cancelled();
}

void allow_parking_on_this_thread(bool allowed) { t_parking_allowed = allowed; }

bool register_finalizing_thread_mark() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef mark = PyRef::steal(PyCFunction_NewEx(&g_mark_def, nullptr, nullptr));
  if (!mark) return false;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", mark.get()));
  return static_cast<bool>(done);
}

PyObject* panic_exception_type() {
  static std::atomic<PyObject*> cached{nullptr};
  return get_or_create(cached, [] {
    return PyErr_NewExceptionWithDoc(
        "_quorvel.PanicException",
        "A native failure that escaped the engine. Derived from BaseException so that\n"
        "handlers of Exception do not swallow it.",
        PyExc_BaseException, nullptr);
  });
}

void set_panic_from_current_exception() noexcept {
  try {
    std::string message = kGenericPanic;
    try {
      throw;
    } catch (const std::exception& e) {
      if (e.what() && *e.what()) message = e.what();
    } catch (...) {
    }
    PyObject* type = panic_exception_type();
    if (!type) return;  // its creation set an error
    // The text may hold bytes that are not UTF-8 (file names) or NULs: decode
    // it leniently so the panic exception, not a decoding error, is raised.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) return;  // out of memory: that error is set
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  } catch (...) {
    // A second failure while reporting the first: fall back to a plain error.
    PyErr_SetString(PyExc_SystemError, kGenericPanic);
  }
}

}  // namespace quorvel::py
