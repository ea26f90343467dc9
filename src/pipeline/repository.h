#pragma once
// Opening a repository for a request (the work-tree root and the validated
// path filters), the repository-relative form of root-joined paths, the paths
// a range deletes or renames away, and the rule by which a run tolerates a
// listing that timed out or was cancelled.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "resource/run_state.h"
#include "util/error.h"

namespace quorvel {

struct OpenedRepository {
  std::string root;                       // the work-tree root
  std::vector<std::string> path_filters;  // relative to root; empty: the whole repository
  // The same filters as git reads them: those that came from paths (a root
  // below the top level, an absolute filter) as literal pathspecs, so that no
  // directory name ("-docs", ":(glob)") is read as an option or as magic.
  std::vector<std::string> git_pathspecs;
};

// Canonicalises `root_dir`, checks that git sees a work tree there, takes its
// top level as the root and turns `paths` into filters relative to it. With
// no `paths`, opening a subdirectory restricts the analysis to it. An entry
// that is empty or "." means the whole repository, whatever the other entries
// are. The filters are then validated as pathspecs (those that came from
// absolute paths in their literal form; the caller that needs their plain
// form checks that). Errors are GitError values
// (NotARepo, InvalidPath, the errors of the repository check).
Result<OpenedRepository> open_repository(std::string_view root_dir, const std::vector<std::string>& paths);

// How long a git child of the repository check may still run once the
// caller's token is set (see ScopedCancelGrace): the check names the root
// even of a cancelled call's answer and takes milliseconds, but one that
// waits on git reading a FIFO in `.git` ends shortly after the cancel.
inline constexpr std::chrono::milliseconds kRepositoryCheckCancelGrace{250};

// The root-joined path with the root stripped, byte for byte; none for a
// path that does not lie under the root.
std::optional<std::string> relative_form(std::string_view root, std::string_view path);

// True when the error is a git time-out or cancellation and a run is given:
// the run then records deadline or cancelled, and the caller treats the
// listing as empty.
bool tolerated_by_run(const Error& error, RunState* run);

// Root-joined paths that the range deletes, then the old paths of its
// renames (canonicalised when possible), as one set. With a run, a time-out
// or cancellation of either listing is recorded and counts as empty.
Result<std::set<std::string>> list_deleted_and_renamed(std::string_view root, std::optional<std::string_view> range,
                                                       const std::vector<std::string>& path_filters, RunState* run);

}  // namespace quorvel
