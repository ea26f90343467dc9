#pragma once
// Whether a shell tool call is one the hook reviews and, if so, what: the
// repository it works in and the diff range (what a commit records, what a
// pull request proposes, or the pending change the agent just looked at,
// narrowed to the session's own edits when the transcript tells them).
// Every shortfall is a silent outcome label, never an error.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "git/range.h"
#include "hook/markers.h"
#include "hook/records.h"

namespace quorvel::hook {

// A review job, or a silent outcome label.
using JobOrLabel = std::variant<ReviewJob, std::string_view>;

JobOrLabel classify_tool_command(bool post, const HookPayload& payload, HookOutcome& outcome);

// A gate command hidden in "$(...)", backquotes, an eval or a shell's -c script.
bool hidden_gate_command(std::string_view command);
// The word "git" and one of push, merge, commit, revert, cherry-pick.
bool mentions_gate_command(std::string_view text);

// The payload's "cwd", else the process's working directory.
std::optional<std::string> event_working_directory(const HookPayload& payload);
std::string apply_directory(std::string_view base, const std::optional<std::string>& dir);
// The top level of the repository at the event's directory with `dir`
// applied (a file's parent directory when it names a file), or a label:
// "not-git" when there is none, "error:record" when its path is not valid
// UTF-8 (no text names it without loss, so nothing is analysed there).
using RootOrLabel = std::variant<std::string, std::string_view>;
RootOrLabel resolve_repository_root(const HookPayload& payload, const std::optional<std::string>& dir);

// `fixed` then ":(magic)path" for each path.
PreparationCommand pathspec_command(const std::vector<std::string>& paths, std::string_view dir,
                                    const std::vector<std::string>& fixed, std::string_view magic);
// base ".." the tree the next commit would record; the error when no tree
// can be written. The tree's private objects go to `objects` when given
// (else they are gone when this returns).
Result<std::string> staged_range(std::string_view root, const std::optional<std::string>& base,
                                 TempObjectsPtr* objects = nullptr);
// The first candidate that verifies as a revision.
std::optional<std::string> first_verified_ref(std::string_view root, const std::vector<std::string>& candidates);

}  // namespace quorvel::hook
