// withheld_paths(root_dir, rel_paths): the paths the engine never discloses
// (secret files, anything under ".git", anything the ignore rules exclude), in
// input order, duplicates kept; GitError when the ignore check cannot be made.
// Runs git without the interpreter lock.
#include "git/withheld.h"
#include "git/call_scope.h"
#include "pybridge/binding.h"
#include "pybridge/bodies.h"
#include "pybridge/errors.h"

namespace quorvel::py {

PyRef fn_withheld_paths(const ParsedArgs& args) {
  const std::string& root = args.str("root_dir");
  const std::vector<std::string>& paths = args.str_list("rel_paths");
  Result<std::vector<std::string>> withheld = without_gil([&] {
    GitCallScope call(std::nullopt);
    return filter_withheld_paths(root, paths);
  });
  if (!withheld) return error_to_py_exception(withheld.error());
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(withheld->size())));
  if (!list) return {};
  for (size_t i = 0; i < withheld->size(); ++i) {
    const std::string& path = (*withheld)[i];
    PyObject* item = PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace");
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace quorvel::py
