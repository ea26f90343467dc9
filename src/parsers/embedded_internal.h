#pragma once
// The test seams of parsers/embedded.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "parsers/embedded.h"

namespace quorvel {

// The normalised value of a start tag's attribute (`name` is four letters,
// "type" or "lang", matched without regard to case): trimmed, unquoted, cut
// at ";", lower-cased. Empty when the attribute has no value; none when the
// tag has no such attribute.
std::optional<std::string> start_tag_attribute(TSNode tag, std::string_view source, std::string_view name);

}  // namespace quorvel
