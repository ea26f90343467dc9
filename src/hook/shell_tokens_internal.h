#pragma once
// The test seams of hook/shell_tokens.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "hook/shell_tokens.h"

namespace quorvel::hook {

// The same tokens, each as a text of its own.
std::vector<ShellToken> tokenize_shell_command(std::string_view command);

}  // namespace quorvel::hook
