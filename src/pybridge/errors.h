#pragma once
// Native errors as Python exceptions, and the module's exception types.
#include <cstddef>
#include <optional>
#include <string_view>

#include "pybridge/py_ref.h"
#include "util/error.h"

namespace quorvel::py {

// "_quorvel.GitError" (from Exception) and "_quorvel.ComputeTimeoutError"
// (from TimeoutError), created once per process; borrowed references, null
// with an exception set when creation fails.
PyObject* git_error_type();
PyObject* compute_timeout_error_type();

// Sets the Python exception for an error of the native work: GitError with
// the git error's display text; ValueError / LookupError for a symbol query
// that is malformed / not found; RuntimeError with the top-level message for
// anything else. Returns an empty PyRef for `return error_to_py_exception(e);`.
PyRef error_to_py_exception(const Error& error);

// A failure of the JSON layer while building a result: RuntimeError with its
// text, followed by " at line <l> column <c>" when the error carries a position.
struct JsonPosition {
  size_t line;
  size_t column;
};
PyRef json_error_to_py_exception(std::string_view text, std::optional<JsonPosition> position = std::nullopt);

// Sets `type` with a UTF-8 message (lossily decoded); returns an empty PyRef.
PyRef raise(PyObject* type, std::string_view message);

// The body of a function whose engine work does not exist yet.
PyRef not_available();

}  // namespace quorvel::py
