#pragma once
// The test seams of edges/module_paths.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/module_paths.h"

namespace quorvel {

// The path without the root's components, lower-cased, when it lies under the
// root; else the lower-cased file name (empty without one).
std::string relative_path_string(std::string_view path, RepoRoot root);

}  // namespace quorvel
