#pragma once
// The test seams of hook/search_review.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "hook/search_review.h"

namespace quorvel::hook {

// The search of a post-tool event, or none when the event is no search.
std::optional<SearchQuery> recognize_search(const HookPayload& payload);
// Up to 8 distinct symbol names of the pattern's alternatives.
std::vector<std::string> searched_names(std::string_view pattern);

}  // namespace quorvel::hook
