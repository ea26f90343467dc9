/*
 * Turns native failures into a pending Python exception and an empty PyRef that the caller passes
 * straight on. The converters choose a type and a text, and raise() decodes the text and sets the
 * exception. All of it calls the Python API, so the interpreter lock must be held.
 */
#include "pybridge/errors.h"

#include <atomic>
#include <string>

#include "git/git_error.h"
#include "pybridge/once.h"
#include "types/symbol_query_error.h"

namespace quorvel::py {

PyObject* git_error_type() {
  static std::atomic<PyObject*> cached{nullptr};
  // The static cell keeps the type for later calls, so an except clause matches errors raised at
  // different times.
  return get_or_create(cached,
                       [] { return PyErr_NewExceptionWithDoc("_quorvel.GitError", nullptr, PyExc_Exception, nullptr); });
}

PyObject* compute_timeout_error_type() {
  static std::atomic<PyObject*> cached{nullptr};
  return get_or_create(cached, [] {
    return PyErr_NewExceptionWithDoc("_quorvel.ComputeTimeoutError", nullptr, PyExc_TimeoutError, nullptr);
  });
}

PyRef raise(PyObject* type, std::string_view message) {
  // Engine texts may carry bytes of file names that are not UTF-8.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  // The failed decode has already set its own exception, which stands in place of the requested
  // one.
  if (!text) return {};
  PyErr_SetObject(type, text);
  // PyErr_SetObject takes its own reference, so the local one is dropped here.
  Py_DECREF(text);
  return {};
}

PyRef error_to_py_exception(const Error& error) {
  if (const auto* git = error.payload_as<GitError>()) {
    // Checked before the GitError type is fetched, so exhausted memory surfaces as MemoryError.
    if (git->out_of_memory()) return raise(PyExc_MemoryError, git->display());
    PyObject* type = git_error_type();
    if (!type) return {};
    return raise(type, git->display());
  }
  if (const auto* query = error.payload_as<SymbolQueryError>()) {
    return raise(query->is_malformed() ? PyExc_ValueError : PyExc_LookupError, query->message());
  }
  return raise(PyExc_RuntimeError, error.message());
}

PyRef json_error_to_py_exception(std::string_view text, std::optional<JsonPosition> position) {
  std::string message(text);
  if (position) {
    message += " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
  }
  return raise(PyExc_RuntimeError, message);
}

PyRef not_available() { return raise(PyExc_RuntimeError, "not available yet"); }

}  // namespace quorvel::py
