#pragma once
// The test seams of source/listings.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "source/listings.h"

namespace quorvel {

// The record parser of run_git_listing (`ls-tree -r -z` records, without
// sizes: each entry's size is 0); malformed records are dropped.
std::vector<TreeEntry> parse_tree_records(const std::vector<std::string>& records, std::string_view root);

}  // namespace quorvel
