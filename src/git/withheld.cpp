/*
 * Picks the paths to withhold from a list, combining checks on each path with one ignore lookup
 * for the whole batch.
 */
#include "git/withheld.h"

#include <set>

#include "git/ignore.h"
#include "sanitize/sanitize.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

bool has_git_component(std::string_view path) {
  // Whole components are compared, so "a/.git/config" matches and ".gitignore" does not.
  for (std::string_view comp : split_every(path, '/'))
    if (comp == ".git") return true;
  return false;
}

Result<std::vector<std::string>> filter_withheld_paths(std::string_view root, const std::vector<std::string>& paths) {
  std::vector<std::string> withheld;
  if (paths.empty()) return withheld;
  auto ignored = ignored_path_set(root, paths);
  if (!ignored) return ignored.error();
  for (const std::string& p : paths) {
    if (is_secret_rel_path(join_root(root, p)) || has_git_component(p) || ignored->count(p)) withheld.push_back(p);
  }
  return withheld;
}

}  // namespace quorvel
