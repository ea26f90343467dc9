#pragma once
// Checks on outside text before it reaches git (revisions never read as
// options, pathspecs never leave the repository or carry magic) and the small
// repository questions the git layer asks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvel {

inline constexpr std::string_view kEmptyTreeSha1 = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
inline constexpr std::string_view kEmptyTreeSha256 =
    "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321";

// InvalidRange(text) when the text is empty, begins with '-', holds a
// white-space or control character, or searches commit messages.
Result<void> validate_revision(std::string_view text);

// Whether a revision text searches commit messages (`<rev>^{/<regex>}`,
// `:/<regex>`): such a search walks the whole history with a regular
// expression of the caller's choosing, work without a bound, so no range or
// revision from outside may carry one.
bool searches_commit_messages(std::string_view revision);

// InvalidRange for a range text that searches commit messages, explaining
// why; nothing for any other text.
Result<void> refuse_message_search(std::string_view range);

// InvalidPath(first offending text) for an empty text, a leading '-' or ':',
// a control character, an absolute path or a ".." that climbs above the start.
// The one magic accepted is the prefix of `literal_pathspec`, which only
// narrows what a path matches.
Result<void> validate_pathspecs(const std::vector<std::string>& specs);

// A repository-relative path as a pathspec that matches that path (and what
// lies under it) and nothing else, whatever its characters: a name such as
// "-docs", ":(glob)" or "a*" is taken literally.
std::string literal_pathspec(std::string_view relative_path);

// The path that a pathspec names: the text after `literal_pathspec`'s
// prefix, or the pathspec itself.
std::string_view pathspec_path(std::string_view spec);

// False when, walking the '/'-separated components, a ".." would climb above
// the start ("a/../b" stays, "../b" and "a/../../b" climb).
bool stays_below_start(std::string_view path);

// The commit id the revision peels to, or none (never fails).
std::optional<std::string> verify_commit(std::string_view dir, std::string_view revision);
// The same, but a missing git, a timeout, a cancellation or an I/O failure is
// returned as the error instead of being read as "no such commit".
Result<std::optional<std::string>> verify_commit_checked(std::string_view dir, std::string_view revision);

// False for a directory outside any work tree; other failures are errors.
Result<bool> is_git_repository(std::string_view dir);

// The canonical top-level directory of the work tree, or none.
std::optional<std::string> show_toplevel(std::string_view dir);
// The canonical form of a top level as git printed it (trimmed, not empty):
// its links resolved, else normalised lexically.
std::string canonical_toplevel(std::string_view top);

// The empty-tree id of the repository's object format (SHA-1 when git cannot
// answer).
std::string empty_tree_id(std::string_view dir);
// The same, but failures other than git's own answer are returned.
Result<std::string> empty_tree_id_checked(std::string_view dir);

}  // namespace quorvel
