#include "pybridge/binding.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "pybridge/once.h"

namespace quorvel::py {
namespace {

thread_local long t_lock_count = 0;

// References dropped while the lock was not held; applied at the next entry.
std::mutex g_pool_mutex;
std::vector<PyObject*> g_pool;
std::atomic<bool> g_pool_dirty{false};

constexpr const char* kGenericPanic = "native code panicked";

}  // namespace

long lock_count() { return t_lock_count; }

void release_ref(PyObject* obj) {
  if (t_lock_count > 0) {
    Py_DECREF(obj);
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    g_pool.push_back(obj);
    g_pool_dirty.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory while queueing: the reference leaks rather than being
    // dropped without the lock.
  }
}

void apply_pending_releases() {
  if (!g_pool_dirty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> drained;
  try {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    drained.swap(g_pool);
    g_pool_dirty.store(false, std::memory_order_release);
  } catch (...) {
    return;
  }
  for (PyObject* obj : drained) Py_DECREF(obj);
}

EntryGuard::EntryGuard() {
  if (t_lock_count < 0) {
    // A broken count means an unbalanced guard somewhere: refuse the call
    // rather than take the host down.
    PyErr_SetString(PyExc_SystemError, "quorvel: corrupt interpreter-lock bookkeeping");
    return;
  }
  ++t_lock_count;
  ok_ = true;
  apply_pending_releases();
}

EntryGuard::~EntryGuard() {
  if (ok_) --t_lock_count;
}

GilRelease::GilRelease() : saved_count_(t_lock_count) {
  t_lock_count = 0;
  state_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() {
  PyEval_RestoreThread(state_);
  t_lock_count = saved_count_;
  apply_pending_releases();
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
    PyErr_SetString(type, message.c_str());
  } catch (...) {
    // A second failure while reporting the first: fall back to a plain error.
    PyErr_SetString(PyExc_SystemError, kGenericPanic);
  }
}

}  // namespace quorvel::py
