#pragma once
// What a diff range changed, in the forms the change inventory and the full
// road need, and which changed paths are withheld from analysis: secret paths
// (counted), paths a ".quorvel/ignore" rule excludes (counted), paths the
// repository's own ignore rules exclude (listed), lock files (listed apart),
// and paths the range deletes or renames away.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/diff.h"
#include "pipeline/repository.h"
#include "resource/run_state.h"
#include "util/error.h"

namespace quorvel {

// Repository-relative path -> true when the repository's own ignore rules
// exclude it, false when a ".quorvel/ignore" rule does (or a check stopped by
// the run could not clear it).
using IgnoreMap = std::map<std::string, bool>;

// The ignore checks of this file answer for a document: a check that cannot
// be made ends the call with its error (an answer without the withheld paths
// would look like a clean one), except that with a run a time-out or
// cancellation is recorded on the run and every path asked about counts as
// withheld: not by a rule, but because the check did not finish.

// The ignore map of the changed paths, and whether the check stopped with
// the run before it finished: the map is then empty, and every path asked
// about is withheld, cleared of nothing (a stopped check of a million paths
// makes no node per path).
struct ChangeIgnores {
  IgnoreMap map;
  bool unfinished = false;
  std::vector<std::string> unchecked;  // when unfinished: the paths asked about, sorted without repeats
  size_t asked = 0;                    // the paths asked about, repeats counted
};

// The map of a check: an unfinished one's holds every path asked about,
// cleared of nothing.
IgnoreMap take_ignore_map(ChangeIgnores&& ignored);

struct DiffHunksAndUntracked {
  std::vector<DiffHunk> hunks;                 // the range's hunks, then one per untracked text file
  std::vector<std::string> untracked_files;    // root-joined, in listing order (empty files too)
  // False when the run stopped while the patch was read: the files after the
  // stop have no hunk, which says nothing of what their lines are.
  bool hunks_whole = true;
};

// The range's changed-line hunks and, when asked, the untracked text files of
// the work tree as whole-file additions. Untracked files that are withheld
// (secret, or held back by an ignore rule) are not read: each gets a one-line
// stand-in hunk for the inventory to count and drop. With a run, a time-out
// or cancellation of the untracked listing is recorded and counts as empty.
Result<DiffHunksAndUntracked> collect_diff_hunks(std::string_view root, std::optional<std::string_view> range,
                                                 const std::vector<std::string>& path_filters, bool include_untracked,
                                                 RunState* run);

// Removes the hunks of secret paths, keeping the order; the set of their
// repository-relative paths.
std::set<std::string> drop_secret_paths(std::string_view root, std::vector<DiffHunk>& hunks);

// The ignore map of the hunks' paths (rule details on).
Result<ChangeIgnores> find_ignored_changes(std::string_view root, const std::vector<DiffHunk>& hunks, RunState* run);

// The withheld changes by reason: those the repository's ignore rules
// exclude (sorted, unique; named by the documents), those a ".quorvel/ignore"
// rule withholds (counted), and those an unfinished check could not clear.
struct SplitIgnores {
  std::vector<std::string> listed;
  std::set<std::string> by_rules;
  uint64_t unchecked = 0;
};
SplitIgnores split_ignored_changes(std::string_view root, const std::vector<DiffHunk>& hunks,
                                   const ChangeIgnores& ignored);

// One changed path of the range as git's raw listing gives it, with the
// pinned diff settings and renames found: the listing every account of a
// change starts from.
struct ListedChange {
  char status = 'M';  // git's status letter
  std::string old_mode, new_mode;
  std::string old_id, new_id;  // in full; zeros for an absent side or a work-tree side git did not hash
  std::string old_rel;  // a rename's or copy's source; empty otherwise
  std::string rel;      // repository-relative: the new side (a deletion's old side)
};

// The range's listing; entries that are absolute or climb above the root are
// left out. With a run, a time-out or cancellation is recorded and counts as
// empty.
Result<std::vector<ListedChange>> list_range_changes(std::string_view root, std::optional<std::string_view> range,
                                                     const std::vector<std::string>& path_filters, RunState* run);

// The listing's paths as the inventory reads them: every changed path
// (root-joined, deletions too, in git's order), and the paths the range
// deletes (root-joined) or renames away (root-joined, canonicalised when
// they resolve).
struct ListedPaths {
  std::vector<std::string> changed;
  std::set<std::string> gone;
};
ListedPaths listed_paths(std::string_view root, const std::vector<ListedChange>& listed);

// The changes an analysis withholds, each path by one reason, decided here
// for every road from git's listing of the range and the hunks (untracked
// files' among them): the secret-path policy (either side of a listed
// change, its lines or not), the repository's ignore rules, ".quorvel/ignore"
// rules, and the ignore check's failure to clear a path (a stopped check, or
// a path longer than the check takes).
struct WithheldChanges {
  std::set<std::string> secret;      // repository-relative; counted
  std::vector<std::string> listed;   // by the repository's ignore rules: sorted, unique, named
  std::set<std::string> by_rules;    // by ".quorvel/ignore" rules: counted
  uint64_t unchecked = 0;            // the ignore check could not clear them
  IgnoreMap ignore_map;              // every path an ignore answer withholds (none after an unfinished
                                     // check that left no hunk)
  bool unfinished = false;           // the ignore check did not finish: every path is withheld

  // Whether the repository-relative path is withheld, for any reason.
  bool withholds(const std::string& rel) const {
    return unfinished || secret.count(rel) > 0 || ignore_map.count(rel) > 0;
  }
};

// The account of `listed` and `hunks`; the withheld hunks are taken out of
// `hunks`, keeping the order.
Result<WithheldChanges> withhold_changes(std::string_view root, const std::vector<ListedChange>& listed,
                                         std::vector<DiffHunk>& hunks, RunState* run);

// Why git's diff shows no line of each listed change that has no hunk
// (repository-relative path -> "mode_change", "empty_file" or "binary"),
// and of each submodule ("submodule": its hunk is a pointer, no file's
// line); a rename without an edit is named by the renamed files. A change
// the account withholds is said by its withheld reason alone: its name is
// not given here. Hunks that are not whole (the run stopped while the patch
// was read) prove no change binary: only the reasons git's listing shows
// by itself are given then.
std::map<std::string, std::string> lineless_changes(std::string_view root, const std::vector<ListedChange>& listed,
                                                    const std::vector<DiffHunk>& hunks, bool hunks_whole,
                                                    const WithheldChanges& withheld);

// Whether the path, made relative to the root, is a key of `keys`; false for
// a path outside the root.
template <class Keyed>
bool contains_relative_path(std::string_view root, std::string_view path, const Keyed& keys) {
  if (keys.empty()) return false;
  std::optional<std::string> rel = relative_form(root, path);
  return rel && keys.count(*rel) > 0;
}

// The path canonicalised (the path as given when that fails) is in `set`.
bool contains_canonical_path(const std::set<std::string>& set, std::string_view path);

// Path order: component by component, each compared bytewise (src/a/x.rs
// before src/a-b.rs).
bool path_components_less(std::string_view a, std::string_view b);
// Sorts `paths` stably in that order, each path split into its components
// once rather than at each comparison (a sort of 100,000 paths split them
// 3.4 million times).
void sort_in_path_order(std::vector<std::string>& paths);

// Every changed path of the range plus `extra` (root-joined), without the
// deleted and renamed-away paths, lock files, secret and ignored paths;
// sorted in path order without repeats. With a run, a time-out or
// cancellation of the name listing is recorded and counts as empty.
Result<std::vector<std::string>> list_changed_files(std::string_view root, std::optional<std::string_view> range,
                                                    const std::vector<std::string>& path_filters,
                                                    std::vector<std::string> extra, RunState* run);

struct DeletedAndRenamed {
  std::vector<std::string> deleted;                            // repository-relative, sorted
  std::vector<std::pair<std::string, std::string>> renamed;    // repository-relative (from, to)
};

// The range's deleted files and renames, withheld paths removed (a rename
// whose either side is withheld is dropped). With a run, a time-out or
// cancellation of either listing is recorded and counts as empty.
Result<DeletedAndRenamed> collect_deleted_and_renamed(std::string_view root, std::optional<std::string_view> range,
                                                      const std::vector<std::string>& path_filters, RunState* run);

}  // namespace quorvel
