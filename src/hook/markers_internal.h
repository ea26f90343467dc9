#pragma once
// The test seams of hook/markers.h: functions that its source file defines for
// its own use, declared here for the tests and benchmarks that check them.
#include "hook/markers.h"

namespace quorvel::hook {

// cache dir/"seen"/name; none without a cache directory or for a name that
// is no plain file name.
std::optional<std::string> marker_path(std::string_view name);

}  // namespace quorvel::hook
