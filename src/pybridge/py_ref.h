#pragma once
// An owned reference to a Python object. Move-only; the destructor drops the
// reference directly while the thread is inside an engine entry (it then holds
// the interpreter lock) and queues it for the next entry otherwise.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>
#include <utility>

namespace quorvel::py {

// Drops one reference: at once when the calling thread is inside an entry,
// else through the pending-release pool.
void release_ref(PyObject* obj);

class PyRef {
 public:
  PyRef() = default;
  // Takes ownership of a new reference (null allowed: an error is set).
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(obj_, nullptr); }
  void reset() {
    if (obj_) release_ref(std::exchange(obj_, nullptr));
  }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// A new str from UTF-8 text, invalid sequences replaced; null with an
// exception set on failure.
inline PyRef py_str(std::string_view text) {
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace quorvel::py
