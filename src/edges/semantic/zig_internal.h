#pragma once
// The test seams of edges/semantic/zig.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/zig.h"

namespace quorvel {

// ".zig", compared lower-cased.
bool is_zig_path(std::string_view path);
// The functions and container types (struct, union, enum, packed struct) a
// text declares.
CaptureSet zig_defined_names(std::string_view text);
// The quoted arguments of the text's @import calls, verbatim.
CaptureSet zig_imports(std::string_view text);
// The 30 words never taken as references.
bool is_zig_keyword(std::string_view word);

}  // namespace quorvel
