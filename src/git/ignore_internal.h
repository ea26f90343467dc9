#pragma once
// The test seams of git/ignore.h: functions that its source file defines for
// its own use, declared here for the tests and benchmarks that check them.
#include "git/ignore.h"

namespace quorvel {

// "--git-dir=<scratch>/.git" and "--work-tree=<root>" with a scratch
// repository, nothing without one.
std::vector<std::string> scratch_git_args(const std::optional<std::string>& scratch, std::string_view root);

// The proper ancestors of a "/"-separated path, deepest first ("a/b/c" gives
// "a/b", "a").
std::vector<std::string> ancestor_dirs(std::string_view path);

}  // namespace quorvel
