// withheld_paths(root_dir, rel_paths): the paths the engine never discloses
// (secret files, anything under ".git", anything the ignore rules exclude or
// the ignore check could not clear), in input order, duplicates kept. Runs git
// without the interpreter lock.
#include "git/withheld.h"
#include "git/call_scope.h"
#include "pybridge/binding.h"
#include "pybridge/bodies.h"

namespace quorvel::py {

PyRef fn_withheld_paths(const ParsedArgs& args) {
  const std::string& root = args.str("root_dir");
  const std::vector<std::string>& paths = args.str_list("rel_paths");
  std::vector<std::string> withheld = without_gil([&] { 
    GitCallScope call(std::nullopt);
    return filter_withheld_paths(root, paths);
  });
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(withheld.size())));
  if (!list) return {};
  for (size_t i = 0; i < withheld.size(); ++i) {
    PyObject* item = PyUnicode_DecodeUTF8(withheld[i].data(), static_cast<Py_ssize_t>(withheld[i].size()), "replace");
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace quorvel::py
