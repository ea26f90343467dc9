#pragma once
// The test seams of impact/removed.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "impact/removed.h"

namespace quorvel {

// Whether the line names `name` qualified by the stem of `path` ("stem::name"
// or "stem.name").
bool mentions_module_qualified_name(std::string_view name, std::string_view line, std::string_view path);

}  // namespace quorvel
