// graph_to_json_string: the engine work is not wired in yet; the framework has already
// converted and checked the arguments.
#include "pybridge/bodies.h"
#include "pybridge/errors.h"

namespace quorvel::py {

PyRef fn_graph_to_json_string(const ParsedArgs&) { return not_available(); }

}  // namespace quorvel::py
