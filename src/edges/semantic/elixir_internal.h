#pragma once
// The test seams of edges/semantic/elixir.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/elixir.h"

namespace quorvel {

// ".ex" or ".exs", compared lower-cased.
bool is_elixir_path(std::string_view path);
// The modules of the text's alias, import, use, require and @behaviour
// directives, as written (dots kept).
CaptureSet elixir_referenced_modules(std::string_view text);

}  // namespace quorvel
