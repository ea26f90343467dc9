#pragma once
// The test seams of hook/landed.h: functions that its source file defines for
// its own use, declared here for the tests and benchmarks that check them.
#include "hook/landed.h"

namespace quorvel::hook {

// Objects (members in any order, other members skipped) or [root, head,
// remotes] arrays; none for anything else, a missing or repeated member.
std::optional<std::vector<Before>> parse_before_records(std::string_view text);

}  // namespace quorvel::hook
