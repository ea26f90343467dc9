#pragma once
// The test seams of git/temp_objects.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "git/temp_objects.h"

namespace quorvel {

// One entry of GIT_ALTERNATE_OBJECT_DIRECTORIES: the path as it is, or
// quoted C-style when it holds the separator ':' or begins with a quote or a
// '#' (which git would read as a comment).
std::string alternate_entry(std::string_view path);

}  // namespace quorvel
