#pragma once
// The test seams of edges/captures.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "edges/captures.h"

namespace quorvel {

// The text of capture group 1 (empty when the group did not take part).
std::string capture_group1_string(std::string_view subject, const RegexMatch& match);

}  // namespace quorvel
