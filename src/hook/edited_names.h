#pragma once
// The names of the innermost definitions that the pending change (the work
// tree against HEAD, untracked files included) touches.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::hook {

// Sorted by bytes, without repeats; empty on every failure.
std::vector<std::string> edited_definition_names(std::string_view root);

}  // namespace quorvel::hook
