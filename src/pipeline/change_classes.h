#pragma once
// The change class of each changed file (content, unknown, mechanical,
// generated, layout) with its reason text, and the dependency lock files that
// the analysis keeps out and reports apart.
#include <string>
#include <string_view>
#include <vector>

#include "change_class/change_runs.h"
#include "git/diff.h"
#include "scoring/scored_state.h"
#include "types/fragment.h"

namespace quorvel {

class RunState;

// True when the last path component is exactly one of the 21 lock-file names
// (case-sensitive; a suffix or another letter case is no lock file).
bool is_lockfile(std::string_view path);

// One description per changed file (root-joined paths), in order. The
// classifications are the change runs of the diff text; the fragments are
// those of the changed files. With a run, the runs are looked at as layout
// changes only until it stops (the run is polled between runs and every few
// thousand tokens of one): those left are taken as not layout only; the files
// left once it has stopped are described from their hunks alone ("content"
// for multi-line hunks, else "unknown"). Never fails.
std::vector<ChangeDescription> describe_change_class(std::string_view root, const std::vector<std::string>& changed_files,
                                                     const std::vector<DiffHunk>& hunks,
                                                     const ChangeRuns& classifications,
                                                     const std::vector<Fragment>& fragments,
                                                     RunState* run = nullptr);

}  // namespace quorvel
