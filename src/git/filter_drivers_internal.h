#pragma once
// The test seams of git/filter_drivers.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "git/filter_drivers.h"

namespace quorvel {

// The names of repository_filter_plan, in order.
Result<std::vector<std::string>> repository_filter_drivers(std::string_view dir);

// For tests and benchmarks: the number of lookups made so far (cache misses).
uint64_t filter_plan_lookups();

}  // namespace quorvel
