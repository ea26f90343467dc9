#pragma once
// The test seams of pipeline/change_inventory.h: functions that its source
// file defines for its own use, declared here for the tests and benchmarks
// that check them.
#include "pipeline/change_inventory.h"

namespace quorvel {

// The messages of the commits base..head, newest first, at most 20; each
// trimmed, blank ones skipped, one over 2000 characters cut to 2000 and "…".
// Empty on any failure.
std::vector<std::string> range_commit_messages(std::string_view root, std::string_view base, std::string_view head);

// The first line that is not blank, trimmed.
std::optional<std::string> first_message_line(std::string_view text);

}  // namespace quorvel
