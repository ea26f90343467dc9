#pragma once
// The working-tree fingerprint: 16 hexadecimal digits that name exactly the
// pending change of a range (the repository, the range's base commit, and
// the mode and content id of every changed path), so that a review marker
// written for it matches again only for the same change.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// 64-bit FNV-1a.
uint64_t fnv1a64(std::string_view bytes, uint64_t hash = 0xcbf29ce484222325ULL);

// None when the changed paths cannot be listed (not a repository, a range
// git rejects or that fails validation, a deadline or a cancellation).
std::optional<std::string> snapshot_worktree(std::string_view root, std::string_view range);

}  // namespace quorvel
