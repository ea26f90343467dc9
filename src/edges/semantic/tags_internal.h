#pragma once
// The test seams of edges/semantic/tags.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/tags.h"

namespace quorvel {

// The 53 words that never link two code fragments.
const std::unordered_set<std::string_view>& tags_stop_words();

}  // namespace quorvel
