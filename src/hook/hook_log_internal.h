#pragma once
// The test seams of hook/hook_log.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "hook/hook_log.h"

namespace quorvel::hook {

// "<secs> <session> <event> <kind> <range> <label> <ms>ms <root>\n", "-" for
// an absent field. No field can break the line or shift the fields after it:
// line breaks and other control characters (and blanks, except in the last
// field) are written as "?".
std::string hook_log_line(uint64_t epoch_secs, const HookOutcome& outcome, bool post, std::string_view label,
                          uint64_t elapsed_ms);

}  // namespace quorvel::hook
