#pragma once
// The bookkeeping of every entry from the host: the per-thread count of active
// entries holding the interpreter lock, the pool of reference releases queued
// while the lock was not held, the release of the lock around native work, and
// the trap that turns an escaping C++ exception into the panic exception.
#include <cxxabi.h>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "pybridge/call_stack.h"
#include "pybridge/py_ref.h"

namespace quorvel::py {

// Whether the interpreter has begun to finalize.
bool interpreter_finalizing();

// The bookkeeping around every entry from the host: counts the entry and
// applies the pool on construction, uncounts on destruction. `ok()` is false when the count was
// found corrupt; the guard has then set an exception and counted nothing.
class EntryGuard {
 public:
  EntryGuard();
  ~EntryGuard();
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Releases the interpreter lock for native work, after refreshing the
// environment snapshot that the engine reads meanwhile; `restore()` (or the
// destructor) re-acquires it, restores the lock count and applies the pool.
// Native work inside must not touch any Python object. Use it through
// `without_gil`.
//
// Re-acquiring while another thread finalizes the interpreter would end this
// thread (pthread_exit, a forced unwind): the thread is parked for good
// instead. A thread that is already waiting for the lock when finalization
// begins is ended all the same: that forced unwind must pass cleanly, which
// is why the destructor, `without_gil` and the entry are not noexcept and the
// panic trap lets the unwind through.
class GilRelease {
 public:
  GilRelease();
  ~GilRelease() noexcept(false);
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  // Re-acquires the lock now; the destructor then does nothing.
  void restore();

 private:
  long saved_count_;
  PyThreadState* state_;  // null once restored
};

// Runs `work` without the interpreter lock, on a stack mapped for it when the
// calling thread's stack is too small for the engine (see call_stack.h). The
// lock is re-acquired in the handler when `work` throws, not in a destructor
// while the exception unwinds (a forced unwind starting there would terminate
// the process).
template <class F>
decltype(auto) without_gil(F&& work) {
  GilRelease released;
  try {
    return on_call_stack(std::forward<F>(work));
  } catch (...) {
    released.restore();
    throw;
  }
}

// Hands the allocator's free memory back to the system. After a call that
// built and dropped a large state the C library keeps it, in the heap of
// each thread that allocated it; a host calling from ever new threads then
// holds several such heaps at once between its calls.
void release_free_memory() noexcept;

// Whether the calling thread's cancel token is set: the call it runs for
// was cancelled.
bool call_cancelled() noexcept;

// `without_gil` for the calls that analyse a repository: the free memory is
// handed back once the work is done, still without the lock (about a
// millisecond after a small call, some tens after one that freed hundreds
// of MiB, half a second after a million files). A cancelled call answers at
// once instead: what it freed stays with the allocator, for the next call to
// reuse and hand back.
template <class F>
auto without_gil_then_release(F&& work) {
  return without_gil([&] {
    auto out = std::forward<F>(work)();
    if (!call_cancelled()) release_free_memory();
    return out;
  });
}

// Registers an exit callback that marks the thread running it, the one that
// goes on to finalize the interpreter, as never to be parked. Called by the
// module's execution step; false with an exception set on failure.
bool register_finalizing_thread_mark();

// For the tests: whether the calling thread is parked (the default) or left
// to be ended by the interpreter, unwinding through the entry.
void allow_parking_on_this_thread(bool allowed);

// Sets the panic exception for the exception being handled (inside a catch
// block). Never throws; if even that fails, a generic error is set instead.
void set_panic_from_current_exception() noexcept;

// The panic exception type (derived from BaseException), created once.
PyObject* panic_exception_type();

// Runs `body` (returning a PyRef, null with an exception set) inside the panic
// trap and returns a new reference or null for the host. The forced unwind of
// a thread that the finalizing interpreter ends is not a panic: it passes on.
// Memory that ran out is the host's MemoryError, as for its own objects.
template <class F>
PyObject* trap_panics(F&& body) {
  try {
    PyRef result = std::forward<F>(body)();
    return result.release();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The whole entry: guard plus trap.
template <class F>
PyObject* enter(F&& body) {
  EntryGuard guard;
  if (!guard.ok()) return nullptr;
  return trap_panics(std::forward<F>(body));
}

}  // namespace quorvel::py
