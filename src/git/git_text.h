#pragma once
// Small text helpers of the git layer.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Removes leading and trailing Unicode white space (the White_Space
// property), as git output and user ranges are trimmed.
std::string_view trim_whitespace(std::string_view text);

// True when the text is not empty and every character is 0-9, a-f or A-F.
bool is_hex_text(std::string_view text);

// Splits at '\n', dropping one '\r' before each '\n'; a trailing newline
// does not add an empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace quorvel
