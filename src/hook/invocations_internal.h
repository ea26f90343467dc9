#pragma once
// The test seams of hook/invocations.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "hook/invocations.h"

namespace quorvel::hook {

std::vector<CommandInvocation> extract_command_invocations(std::string_view command);

// `$NAME` and `${NAME}` references to known variables replaced by their
// values; the expansion stops early once the text is longer than 4096 bytes
// (the walk has no use for a text that long).
std::string expand_known_variables(std::string_view text, const ShellVariables& variables);

}  // namespace quorvel::hook
