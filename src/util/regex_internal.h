#pragma once
// The test seams of util/regex.h: functions that its source file defines for
// its own use, declared here for the tests and benchmarks that check them.
#include "util/regex.h"

namespace quorvel {

// Every LazyRegex constructed so far (at static initialisation).
std::vector<const LazyRegex*> registered_regexes();

}  // namespace quorvel
