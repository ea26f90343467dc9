#pragma once
// The test seams of edges/semantic/jvm_kotlin_calls.h: functions that its
// source file defines for its own use, declared here for the tests and
// benchmarks that check them.
#include "edges/semantic/jvm_kotlin_calls.h"

namespace quorvel {

// `path` below `root` (compared component by component) with "\" turned into
// "/"; a path outside the root unchanged.
std::string jvm_relative_path(std::string_view root, std::string_view path);

}  // namespace quorvel
