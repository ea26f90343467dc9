#pragma once
// Process-wide Python objects (types, exception types) created on first use.
// Creation runs with the interpreter lock held and may itself run Python code
// that lets another thread in; the first finished object wins and a later one
// is dropped, so every caller sees the same object for the life of the process.
#include <atomic>

#include "pybridge/py_ref.h"

namespace quorvel::py {

// `create` returns a new reference or null with an exception set. The cached
// object is kept forever. Requires the interpreter lock.
template <class F>
PyObject* get_or_create(std::atomic<PyObject*>& slot, F&& create) {
  if (PyObject* existing = slot.load(std::memory_order_acquire)) return existing;
  PyObject* made = create();
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return expected;
  }
  return made;
}

}  // namespace quorvel::py
