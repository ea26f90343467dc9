#pragma once
// Diff range resolution: a revision, A..B / A...B (rewritten to start at the
// merge base), the staged changes ("staged", "--cached") as a tree written
// from a private copy of the index, or a time window (24h, 8d, 90min, 1h30m)
// standing for the newest commit older than the window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/temp_objects.h"
#include "util/error.h"

namespace quorvel {

// The tree range of staged changes: base (a commit id, the empty-tree id, or
// the left side as given), the tree id on the right, and the base commit.
struct TreeRange {
  std::string base;
  std::string tree;
  std::optional<std::string> base_commit;
  // The private object directory that holds the tree when this range wrote
  // it (the staged changes): whatever reads the tree keeps this while it does.
  TempObjectsPtr objects;
};

struct ResolvedRange {
  std::optional<std::string> spec;       // absent only when no range was given
  std::optional<TreeRange> tree_range;   // present when the right side is a tree
  bool from_window = false;              // spec came from a time window
};

struct SplitRange {
  std::string left;
  std::string right;  // "HEAD" when the text has nothing after the dots
};

// "A..B" / "A...B" / "A.." -> (A, B or HEAD); none for anything else.
std::optional<SplitRange> split_diff_range(std::string_view text);

// The sides of a two- or three-dot range as written (trimmed), each absent
// when empty; both absent when the text is no such range.
struct RangeSides {
  std::optional<std::string> base;
  std::optional<std::string> head;
};
RangeSides range_sides(std::string_view text);

// Whether the range text (trimmed) names the staged changes.
bool names_staged_changes(std::string_view range);

// Timeouts and cancellations of the git commands it runs are errors: a window
// or a merge base that could not be computed is never silently replaced by
// another answer.
Result<ResolvedRange> resolve_range(std::string_view dir, std::optional<std::string_view> range);

// The host's view of a range: for a time window the revision it resolved to
// (the empty text when there is none), otherwise the text verbatim. Fails for
// a directory outside any work tree, for a range the diff would reject, and
// for every failure of the resolution.
Result<std::string> resolve_diff_range_text(std::string_view root_dir, std::string_view diff_range);

TreeRange tree_range_of(std::string_view left, std::string_view right, std::string_view dir);

// A git command to run against the temporary index before it is written as
// a tree (the agent hook stages content this way).
struct PreparationCommand {
  std::string dir;
  std::vector<std::string> args;
};

// Writes the staged changes (after the preparation commands) as a tree from
// a private copy of the index. The repository is only read: the copy, the
// tree and whatever the preparation stages go to a private object directory
// (TreeRange::objects), which the later commands of the same work tree read
// while the range is held; the copy (and its ".lock") is removed on every way
// out.
Result<TreeRange> staged_tree(std::string_view dir, const std::vector<PreparationCommand>& preparation);

// Commits in left..right; 0 when unknown (never fails).
uint64_t rev_list_count(const std::optional<SplitRange>& pair, std::string_view dir);

}  // namespace quorvel
