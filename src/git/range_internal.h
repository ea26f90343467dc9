#pragma once
// The test seams of git/range.h: functions that its source file defines for
// its own use, declared here for the tests and benchmarks that check them.
#include "git/range.h"

namespace quorvel {

// The window total in seconds when the whole text is <number><unit>
// components (units case-insensitive), else none.
std::optional<uint64_t> parse_window_seconds(std::string_view text);
// Window-shaped: looks like a window but is not one (decimals, long numbers).
bool is_window_shaped(std::string_view text);

}  // namespace quorvel
