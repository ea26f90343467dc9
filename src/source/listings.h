#pragma once
// The files of the repository as the run sees them: the regular files of the
// store's revision with their object ids and sizes, or the tracked and
// untracked, non-ignored files of the working tree.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvel {

class SourceStore;

// One regular file at the store's revision.
struct TreeEntry {
  std::string path;       // the store's root joined with the listed path
  std::string object_id;  // hexadecimal, as git prints it
  uint64_t size = 0;      // bytes
};

// The regular files of the store's revision (limited to `paths` when given)
// with their blob ids and sizes, as `ls-tree -r -z -l` lists them (no trees,
// submodules, symbolic links, or blobs git does not have): the tree from
// `ls-tree -r -z`, the sizes from `cat-file --batch-check` children side by
// side. None when no store is given: the listing does not apply and no child
// runs.
std::optional<Result<std::vector<TreeEntry>>> run_git_listing(const SourceStore* store,
                                                              const std::vector<std::string>& paths);

// Repository-relative paths: the store's revision listing when there is a
// store, else `ls-files -co --exclude-standard` of the working tree.
Result<std::vector<std::string>> list_files(const SourceStore* store, std::string_view root);

}  // namespace quorvel
