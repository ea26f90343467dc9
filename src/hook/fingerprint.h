#pragma once
// The working-tree fingerprint: 16 hexadecimal digits that name exactly the
// pending change of a diff range (the repository, the range's base commit
// and, for every changed path, its mode and content id), so that review
// markers written for one change never match another.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::hook {

// None when the changed paths cannot be listed (not a repository, a range git
// rejects or that fails the revision checks, a timeout or cancellation).
// Later git failures only make the fingerprint coarser (size and time stamps
// instead of blob ids). Changes nothing on disk.
std::optional<std::string> snapshot_worktree(std::string_view root, std::string_view range);

// 64-bit FNV-1a as 16 lower-case hexadecimal digits.
std::string fnv1a_hex(std::string_view bytes);

}  // namespace quorvel::hook
