#pragma once
// The test seams of edges/semantic/c_family.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/c_family.h"

namespace quorvel {

bool is_c_family_path(std::string_view path);

// The names of every include and import line: the name between the
// delimiters and, when it holds a "/", also the part after the last "/".
std::unordered_set<std::string> collect_include_names(std::string_view text);

}  // namespace quorvel
