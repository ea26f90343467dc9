#pragma once
// Whether a file is binary by its content, by git's own test: a NUL byte
// among its first 8000 bytes (and a size past the big-file threshold, which
// git calls binary unread). A repository's attributes and diff drivers can
// make git call any file binary, which hides its lines from a diff and a
// search; the module asks the content instead.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

inline constexpr size_t kBinaryProbeBytes = 8000;
// core.bigFileThreshold, as kGitConfigOverrides (git/runner.h) sets it.
inline constexpr uint64_t kBigFileBytes = uint64_t{512} << 20;

// A NUL among the first kBinaryProbeBytes bytes of `content`.
bool binary_head(std::string_view content);

// The test for the work-tree file at `rel` below `root`: a regular file only
// (never waiting on a FIFO), read no further than the probe; none when it
// cannot be read or lies outside the root.
std::optional<bool> work_tree_file_is_binary(std::string_view root, std::string_view rel);

}  // namespace quorvel
