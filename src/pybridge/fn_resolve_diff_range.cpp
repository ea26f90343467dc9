// resolve_diff_range: the engine work is not wired in yet; the framework has already
// converted and checked the arguments.
#include "pybridge/bodies.h"
#include "pybridge/errors.h"

namespace quorvel::py {

PyRef fn_resolve_diff_range(const ParsedArgs&) { return not_available(); }

}  // namespace quorvel::py
