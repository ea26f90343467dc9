#pragma once
// The bookkeeping of every entry from the host: the per-thread count of active
// entries holding the interpreter lock, the pool of reference releases queued
// while the lock was not held, the release of the lock around native work, and
// the trap that turns an escaping C++ exception into the panic exception.
#include <exception>
#include <type_traits>
#include <utility>

#include "pybridge/py_ref.h"

namespace quorvel::py {

// Active entries on this thread while it holds the interpreter lock.
long lock_count();

// Applies the releases queued in the pool. Requires the interpreter lock.
void apply_pending_releases();

// Steps 1, 2 and 5 of every entry: counts the entry and applies the pool on
// construction, uncounts on destruction. `ok()` is false when the count was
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

// Releases the interpreter lock for native work; the destructor re-acquires it
// (also while an exception unwinds), restores the lock count and applies the
// pool. Native work inside must not touch any Python object.
class GilRelease {
 public:
  GilRelease();
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  long saved_count_;
  PyThreadState* state_;
};

template <class F>
decltype(auto) without_gil(F&& work) {
  GilRelease released;
  return std::forward<F>(work)();
}

// Sets the panic exception for the exception being handled (inside a catch
// block). Never throws; if even that fails, a generic error is set instead.
void set_panic_from_current_exception() noexcept;

// The panic exception type (derived from BaseException), created once.
PyObject* panic_exception_type();

// Runs `body` (returning a PyRef, null with an exception set) inside the panic
// trap and returns a new reference or null for the host.
template <class F>
PyObject* trap_panics(F&& body) noexcept {
  try {
    PyRef result = std::forward<F>(body)();
    return result.release();
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The whole entry: guard plus trap.
template <class F>
PyObject* enter(F&& body) noexcept {
  EntryGuard guard;
  if (!guard.ok()) return nullptr;
  return trap_panics(std::forward<F>(body));
}

}  // namespace quorvel::py
