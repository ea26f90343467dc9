#pragma once
// The test seams of parsers/parse_status.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "parsers/parse_status.h"

namespace quorvel {

std::string_view parse_status_word(ParseStatus status);
std::optional<ParseStatus> parse_status_from_word(std::string_view word);

}  // namespace quorvel
