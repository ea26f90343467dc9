#pragma once
// Small text helpers of the git layer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"  // trim_whitespace, with which git output and user ranges are trimmed

namespace quorvel {

// True when the text is not empty and every character is 0-9, a-f or A-F.
bool is_hex_text(std::string_view text);

// Splits at '\n', dropping one '\r' before each '\n'; a trailing newline
// does not add an empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
// The same one line at a time: the line at `at`, which moves past it; none at
// the end (for passes over a whole diff that look at the run as they go).
std::optional<std::string_view> next_line(std::string_view text, size_t& at);

// A line number or count as git prints it in hunk ranges and grep output: an
// optional single '+' then ASCII digits, fitting 32 bits.
std::optional<uint32_t> parse_line_number(std::string_view text);

}  // namespace quorvel
