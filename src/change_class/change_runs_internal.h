#pragma once
// The test seams of change_class/change_runs.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "change_class/change_runs.h"

namespace quorvel {

// The optional start line of a hunk range ("12,4" -> 12): the text before the
// first ',' as an unsigned 32-bit decimal with an optional leading '+'.
std::optional<uint32_t> parse_range_start(std::string_view text);

}  // namespace quorvel
