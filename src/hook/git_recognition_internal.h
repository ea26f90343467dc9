#pragma once
// The test seams of hook/git_recognition.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "hook/git_recognition.h"

namespace quorvel::hook {

// The value of the long option `long_name` (six characters: "--base") or the
// short one (two characters: "-B"): the next argument, the text after "=",
// or the text glued to the short name.
std::optional<std::string> option_value(const Args& args, std::string_view long_name, std::string_view short_name);
// The arguments that are neither options nor option values, up to "--".
Args positional_arguments(const Args& args);
// One of the value-taking options, or a cluster of at least three characters
// ending in F, m, C, c or t.
bool option_takes_value(std::string_view arg);
// Whether `letter` is among the short option letters of the arguments.
bool has_short_flag(const Args& args, char letter);

}  // namespace quorvel::hook
