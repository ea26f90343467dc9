// get_raw_diff_text: the engine work is not wired in yet; the framework has already
// converted and checked the arguments.
#include "pybridge/bodies.h"
#include "pybridge/errors.h"

namespace quorvel::py {

PyRef fn_get_raw_diff_text(const ParsedArgs&) { return not_available(); }

}  // namespace quorvel::py
