#include "git/commits.h"

#include "git/checks.h"
#include "git/git_text.h"
#include "git/range.h"

namespace quorvel {

RangeCommits unresolved_range_commits(std::optional<std::string_view> range, EffectiveConfig config) {
  RangeCommits out;
  out.config = std::move(config);
  if (range) out.diff_range = std::string(*range);
  // The staged changes are compared with the index, not the working tree.
  out.working_tree = !range || (!split_diff_range(*range) && !names_staged_changes(*range));
  return out;
}

RangeCommits resolve_range_commits(std::string_view dir, std::optional<std::string_view> range,
                                   EffectiveConfig config) {
  RangeCommits out = unresolved_range_commits(range, std::move(config));
  // The staged keyword names no revision (a branch of that name is not it).
  if (range && names_staged_changes(*range)) return out;
  std::optional<SplitRange> split = range ? split_diff_range(*range) : std::nullopt;
  if (split) {
    out.head = verify_commit(dir, split->right);
    // The right side of a staged range is a tree id.
    if (!out.head && is_hex_text(split->right)) out.head = split->right;
    out.base = verify_commit(dir, split->left);
  } else {
    out.base = verify_commit(dir, range ? *range : std::string_view("HEAD"));
  }
  return out;
}

}  // namespace quorvel
