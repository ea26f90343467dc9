// get_raw_diff_text(root_dir, diff_range, timeout, paths): the disclosable
// patch of a range and what the sanitizer replaced in it, as (text, count,
// kinds). Built without the interpreter lock, as one call bounded by `timeout`
// and the thread's cancel token.
#include "pipeline/raw_diff.h"
#include "pybridge/binding.h"
#include "pybridge/bodies.h"
#include "pybridge/errors.h"

namespace quorvel::py {

PyRef fn_get_raw_diff_text(const ParsedArgs& args) {
  const std::string& root_dir = args.str("root_dir");
  const std::string& diff_range = args.str("diff_range");
  uint64_t timeout = args.count("timeout");
  const std::vector<std::string>& paths = args.str_list("paths");
  Result<RawDiffText> patch = without_gil_then_release([&] {
    std::optional<std::string_view> range;
    if (!diff_range.empty()) range = diff_range;
    return raw_diff_text(root_dir, range, paths, timeout);
  });
  if (!patch) return error_to_py_exception(patch.error());

  const std::string& text = patch->text;
  PyRef py_text = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!py_text) return {};
  PyRef py_count = PyRef::steal(PyLong_FromUnsignedLongLong(patch->report.count));
  if (!py_count) return {};
  PyRef kinds = PyRef::steal(PyList_New(0));
  if (!kinds) return {};
  for (const std::string& kind : patch->report.categories) {
    PyRef item = PyRef::steal(PyUnicode_FromStringAndSize(kind.data(), static_cast<Py_ssize_t>(kind.size())));
    if (!item || PyList_Append(kinds.get(), item.get()) != 0) return {};
  }
  return PyRef::steal(PyTuple_Pack(3, py_text.get(), py_count.get(), kinds.get()));
}

}  // namespace quorvel::py
