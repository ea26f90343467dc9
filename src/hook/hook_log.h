#pragma once
// The hook log: one line per hook call in "hook.log" of the cache directory,
// moved to "hook.log.1" once it has grown beyond 4 MiB.
#include <cstdint>
#include <string>
#include <string_view>

#include "hook/records.h"

namespace quorvel::hook {

inline constexpr uint64_t kHookLogRotateBytes = 4194304;

// "<secs> <session> <event> <kind> <range> <label> <ms>ms <root>\n", "-" for
// an absent field. No field can break the line or shift the fields after it:
// line breaks and other control characters (and blanks, except in the last
// field) are written as "?".
std::string hook_log_line(uint64_t epoch_secs, const HookOutcome& outcome, bool post, std::string_view label,
                          uint64_t elapsed_ms);

// Appends the call's line to the log in the cache directory, rotating first;
// nothing when there is no cache directory. Every failure is ignored.
void write_hook_log(const HookOutcome& outcome, bool post, std::string_view label, uint64_t elapsed_ms);

}  // namespace quorvel::hook
