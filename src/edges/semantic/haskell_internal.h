#pragma once
// The test seams of edges/semantic/haskell.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/haskell.h"

namespace quorvel {

// ".hs" or ".lhs", compared lower-cased.
bool is_haskell_path(std::string_view path);

}  // namespace quorvel
