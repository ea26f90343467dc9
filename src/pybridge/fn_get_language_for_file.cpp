// get_language_for_file(path): the language named by the path's file name or
// extension alone, or None; the file is never read.
#include "languages/languages.h"
#include "pybridge/bodies.h"

namespace quorvel::py {

PyRef fn_get_language_for_file(const ParsedArgs& args) {
  const std::optional<std::string_view> language = language_for_path(args.str("path"));
  if (!language) return PyRef::borrow(Py_None);
  return PyRef::steal(PyUnicode_FromStringAndSize(language->data(), static_cast<Py_ssize_t>(language->size())));
}

}  // namespace quorvel::py
