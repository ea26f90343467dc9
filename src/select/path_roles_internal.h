#pragma once
// The test seams of select/path_roles.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "select/path_roles.h"

namespace quorvel {

// The path's components lower-cased: "/" for a root, "." and "..", names;
// components that are not valid UTF-8 are left out.
std::unordered_set<std::string> lowercase_path_components(std::string_view path);

}  // namespace quorvel
