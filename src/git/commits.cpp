#include "git/commits.h"

#include "git/checks.h"
#include "git/git_text.h"
#include "git/range.h"

namespace quorvel {

RangeCommits resolve_range_commits(std::string_view dir, std::optional<std::string_view> range,
                                   EffectiveConfig config) {
  RangeCommits out;
  out.config = std::move(config);
  if (range) out.diff_range = std::string(*range);
  std::optional<SplitRange> split = range ? split_diff_range(*range) : std::nullopt;
  if (split) {
    out.head = verify_commit(dir, split->right);
    // The right side of a staged range is a tree id.
    if (!out.head && is_hex_text(split->right)) out.head = split->right;
    out.base = verify_commit(dir, split->left);
    out.working_tree = false;
  } else {
    out.base = verify_commit(dir, range ? *range : std::string_view("HEAD"));
    out.working_tree = true;
  }
  return out;
}

}  // namespace quorvel
