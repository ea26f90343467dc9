#pragma once
// The test seams of git/grep.h: functions that its source file defines for its
// own use, declared here for the tests and benchmarks that check them.
#include "git/grep.h"

namespace quorvel {

// The parser of collect_grep_matches: records "path NUL line NUL text LF"
// (a path may itself hold a line feed); the revision prefix is removed.
std::vector<GrepMatch> parse_grep_output(std::string_view output, std::optional<std::string_view> revision);

}  // namespace quorvel
