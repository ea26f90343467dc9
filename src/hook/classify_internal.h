#pragma once
// The test seams of hook/classify.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "hook/classify.h"

namespace quorvel::hook {

// The pieces between characters that are neither '-' nor alphanumeric.
std::vector<std::string_view> command_words(std::string_view text);

}  // namespace quorvel::hook
