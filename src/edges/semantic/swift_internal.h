#pragma once
// The test seams of edges/semantic/swift.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/swift.h"

namespace quorvel {

bool is_swift_path(std::string_view path);

// The first word of every imported module path (import kinds skipped).
std::unordered_set<std::string> extract_swift_imports(std::string_view text);
// The type (class, struct, protocol, enum, actor) and function names a text
// declares.
std::unordered_set<std::string> extract_swift_definitions(std::string_view text);

}  // namespace quorvel
