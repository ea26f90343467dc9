#pragma once
// The test seams of bindings/tsconfig.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "bindings/tsconfig.h"

namespace quorvel {

// The text of a JSON-with-comments document as plain JSON: line and block
// comments dropped (not inside strings), then every comma before a closing
// bracket removed.
std::string strip_json_comments(std::string_view text);

}  // namespace quorvel
