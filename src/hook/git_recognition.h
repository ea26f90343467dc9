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

// Whether `letter` is among the short option letters of the arguments.
bool has_argument(const Args& args, std::string_view word);
bool has_pathspec_from_file(const Args& args);

}  // namespace quorvel::hook
