#pragma once
// The test seams of edges/semantic/erlang.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/erlang.h"

namespace quorvel {

// ".erl" or ".hrl", compared lower-cased.
bool is_erlang_path(std::string_view path);
// The included paths and the behaviour, imported and remotely called modules
// of a text, as written.
CaptureSet erlang_references(std::string_view text);

}  // namespace quorvel
