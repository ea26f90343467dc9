#pragma once
// The test seams of edges/history/cochange.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/history/cochange.h"

namespace quorvel {

// The file lists of `git log --name-only -z --format=%x1e`, one per commit
// that names at least one file, in output order.
std::vector<std::vector<std::string>> parse_cochange_log(std::string_view output);

// The weight of a pair changed together `count` times: 0.1 x ln(1 + count),
// at most `cap`.
double cochange_weight(uint64_t count, double cap);

}  // namespace quorvel
