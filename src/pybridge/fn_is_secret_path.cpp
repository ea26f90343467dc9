// is_secret_path(path): whether the path's last component names a credential
// store; the path is judged as given, relative or absolute.
#include "pybridge/bodies.h"
#include "sanitize/sanitize.h"

namespace quorvel::py {

PyRef fn_is_secret_path(const ParsedArgs& args) {
  return PyRef::borrow(is_secret_rel_path(args.str("path")) ? Py_True : Py_False);
}

}  // namespace quorvel::py
