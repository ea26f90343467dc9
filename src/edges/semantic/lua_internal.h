#pragma once
// The test seams of edges/semantic/lua.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/lua.h"

namespace quorvel {

// ".lua", compared lower-cased.
bool is_lua_path(std::string_view path);
// The function names a text defines, each reduced to the part after its last
// '.' or ':' (M.util.trim and Stack:push define trim and push).
CaptureSet lua_defined_names(std::string_view text);
// The quoted arguments of the text's require and dofile calls, verbatim.
CaptureSet lua_required_modules(std::string_view text);

}  // namespace quorvel
