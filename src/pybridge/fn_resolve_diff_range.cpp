// resolve_diff_range(root_dir, diff_range): the revision a duration window
// resolved to, or the range verbatim; resolved without the interpreter lock,
// as one call bounded by the thread's child-process timeout and its cancel token.
#include "git/call_scope.h"
#include "git/range.h"
#include "pybridge/binding.h"
#include "pybridge/bodies.h"
#include "pybridge/errors.h"

namespace quorvel::py {

PyRef fn_resolve_diff_range(const ParsedArgs& args) {
  const std::string& root_dir = args.str("root_dir");
  const std::string& diff_range = args.str("diff_range");
  Result<std::string> resolved = without_gil([&] { 
    GitCallScope call(std::nullopt);
    return resolve_diff_range_text(root_dir, diff_range);
  });
  if (!resolved) return error_to_py_exception(resolved.error());
  return PyRef::steal(
      PyUnicode_DecodeUTF8(resolved->data(), static_cast<Py_ssize_t>(resolved->size()), "replace"));
}

}  // namespace quorvel::py
