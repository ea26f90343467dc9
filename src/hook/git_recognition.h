#pragma once
// Which git or gh call of a shell command is a review trigger: before the
// tool runs, a git commit or a gh pr create; after it ran, a git diff or git
// status that showed the pending change. The argument functions encode git's
// option syntax as far as the recognition needs it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook/records.h"

namespace quorvel::hook {

struct RecognizedTrigger {
  HookTrigger trigger;
  std::optional<std::string> cwd;  // the triggering call's directory (absent: the event's)
};

// The first trigger of the event's kind in the command, or none. Calls in
// directories that cannot be resolved are ignored.
std::optional<RecognizedTrigger> recognize_git_trigger(bool post, std::string_view command);

using Args = std::vector<std::string>;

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
bool has_argument(const Args& args, std::string_view word);
bool has_pathspec_from_file(const Args& args);

}  // namespace quorvel::hook
