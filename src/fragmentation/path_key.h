#pragma once
// One comparable form for a repository path however it was written: joined
// onto the root (as diff hunks and listings carry it) or relative to it (as
// fragment ids carry it), with repeated separators, "." components and a
// trailing separator ignored.
#include <string>
#include <string_view>

namespace quorvel {

// The path's components below `root` (when it lies under the root, compared
// component by component) or all of them, joined by "/"; an absolute path
// outside the root keeps its leading "/". The bytes are kept as they are.
std::string repo_path_key(std::string_view root, std::string_view path);

}  // namespace quorvel
