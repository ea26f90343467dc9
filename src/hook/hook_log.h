#pragma once
// The hook log: one line per hook call in "hook.log" of the cache directory,
// moved to "hook.log.1" once it has grown beyond 4 MiB.
#include <cstdint>
#include <string>
#include <string_view>

#include "hook/records.h"

namespace quorvel::hook {

inline constexpr uint64_t kHookLogRotateBytes = 4194304;

// Appends the call's line to the log in the cache directory, rotating first;
// nothing when there is no cache directory. Every failure is ignored.
void write_hook_log(const HookOutcome& outcome, bool post, std::string_view label, uint64_t elapsed_ms);

}  // namespace quorvel::hook
