// sanitize_text(text): (redacted text, number of replacements, kinds replaced,
// each once in rule order). Pure and quick: the interpreter lock is kept.
#include "pybridge/bodies.h"
#include "sanitize/sanitize.h"

namespace quorvel::py {

PyRef fn_sanitize_text(const ParsedArgs& args) {
  auto [text, report] = redact_secrets(args.str("text"));
  PyRef py_text = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!py_text) return {};
  PyRef py_count = PyRef::steal(PyLong_FromUnsignedLongLong(report.count));
  if (!py_count) return {};
  PyRef kinds = PyRef::steal(PyList_New(0));
  if (!kinds) return {};
  for (const std::string& kind : report.categories) {
    PyRef item = PyRef::steal(PyUnicode_FromStringAndSize(kind.data(), static_cast<Py_ssize_t>(kind.size())));
    if (!item || PyList_Append(kinds.get(), item.get()) != 0) return {};
  }
  return PyRef::steal(PyTuple_Pack(3, py_text.get(), py_count.get(), kinds.get()));
}

}  // namespace quorvel::py
