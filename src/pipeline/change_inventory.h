#pragma once
// The change inventory of one analysis: the hunks and diff text of the range,
// the changed, untracked, deleted and renamed files, the lock-file and
// ignored changes kept out of the analysis, the number of withheld paths, and
// the commit information of the range. Its outcome decides whether there is
// anything to analyse.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "git/diff.h"
#include "git/range.h"
#include "resource/run_state.h"
#include "scoring/range_changes.h"
#include "util/error.h"

namespace quorvel {

// The files and commits of the change with its hunks, its diff text and the
// revisions that the message and history reads use.
struct ChangeSet : RangeChanges {
  std::vector<DiffHunk> hunks;  // never empty
  std::string diff_text;
  std::optional<std::string> message_revision;
  std::optional<std::string> history_revision;
  double pre_phase_ms = 0.0;
};

struct NoHunkChanges {
  std::vector<std::string> changed_files;
  std::vector<std::string> untracked_files;
  std::vector<std::string> lockfile_changes;
  std::vector<std::string> ignored_changes;
  std::map<std::string, std::string> lineless_changes;
  uint64_t policy_excluded_count = 0;
  uint64_t secret_excluded_count = 0;
  uint64_t unchecked_count = 0;
};

// A full change set, or the no-hunks record.
using ChangeOutcome = std::variant<std::unique_ptr<ChangeSet>, NoHunkChanges>;

// `staged` is the tree range of staged changes (only its base commit is
// read). Git failures end the call as GitError; time-outs and cancellations
// of the tolerant listings are recorded on the run.
Result<ChangeOutcome> collect_change_set(std::string_view root, std::optional<std::string_view> range,
                                         const TreeRange* staged, const std::vector<std::string>& path_filters,
                                         bool include_untracked, RunState* run,
                                         std::chrono::steady_clock::time_point start);

// The commit information of a range: the revisions involved, the messages
// and count of its commits, the message of its head, and the revision that
// history-based work reads. Never fails.
struct CommitInfo {
  std::vector<std::string> range_revisions;
  std::vector<std::string> commit_messages;
  std::optional<std::string> commit_message;
  std::optional<std::string> message_revision;
  std::optional<std::string> history_revision;
  uint64_t commit_count = 0;
};
CommitInfo commit_information(std::string_view root, std::optional<std::string_view> range, const TreeRange* staged);

// The revisions a range's files are read from, in the order they are tried:
// its right-hand side, then its left-hand side (none: the working tree).
std::vector<std::string> range_revisions(std::optional<std::string_view> range);

}  // namespace quorvel
