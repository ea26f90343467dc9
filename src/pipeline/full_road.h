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

// The message of a revision, present (maybe empty) even when the revision
// does not exist.
std::optional<std::string> read_commit_message(std::string_view root, std::string_view revision);

// The whole road; the thread's child-process timeout is left at `timeout`.
Result<ContextResult> build_full_road_context(std::string_view root_dir, std::optional<std::string> range,
                                              const std::vector<std::string>& paths, bool no_content,
                                              uint64_t timeout_secs);

}  // namespace quorvel
