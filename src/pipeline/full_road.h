#pragma once
// The full road of a context request: no discovery, scoring, selection or
// budget; every fragment of every changed file, in path and line order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "render/context_result.h"
#include "util/error.h"

namespace quorvel {

// The fragments whose path is one of `paths`, ordered by path, then start
// line.
std::vector<Fragment> fragments_in_paths_sorted(const std::vector<Fragment>& fragments,
                                                const std::vector<std::string>& paths);

// The message of a revision, present (maybe empty) even when the revision
// does not exist.
std::optional<std::string> read_commit_message(std::string_view root, std::string_view revision);

// The result for a change that has nothing to fragment: the inventory of the
// changed files (all without fragments), deletions and renames, and the
// withheld changes.
Result<ContextResult> render_full_road_context(std::string_view root, std::optional<std::string_view> range,
                                               const std::vector<std::string>& path_filters,
                                               const std::vector<std::string>& changed_files,
                                               const std::vector<std::string>& ignored_changes,
                                               uint64_t policy_excluded_count);

// The whole road; the thread's child-process timeout is left at `timeout`.
Result<ContextResult> build_full_road_context(std::string_view root_dir, std::optional<std::string> range,
                                              const std::vector<std::string>& paths, bool no_content,
                                              uint64_t timeout_secs);

}  // namespace quorvel
