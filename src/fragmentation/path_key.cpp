/*
 * Strips the root where it can, else normalizes the whole path, dropping a leading dot either way
 * so keys match.
 */
#include "fragmentation/path_key.h"

#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

std::string repo_path_key(std::string_view root, std::string_view path) {
  std::optional<std::string> rest = path_below_root(root, path, LeadingDot::Dropped);
  return rest ? std::move(*rest) : normalized_path(path, LeadingDot::Dropped);
}

}  // namespace quorvel
