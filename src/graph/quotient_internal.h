#pragma once
// The test seams of graph/quotient.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "graph/quotient.h"

namespace quorvel {

// The parent of a relative path by components ("src/utils" for
// "src/utils/x.py", "/" for "/x.py"), "." when it has none.
std::string parent_group_name(std::string_view rel);

}  // namespace quorvel
