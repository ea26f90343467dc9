#pragma once
// The line list of a text, its range cutters, and the blank-text test.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The content split at every "\n"; the piece after the last "\n" is a line
// even when empty (so "a\n" has two lines). A "\r" stays part of its line.
// Line n is element n - 1. The views point into the content. (Not the git
// layer's `split_lines`, which drops "\r" and the empty last piece.)
using LineList = std::vector<std::string_view>;
LineList line_list(std::string_view content);

// The file's last line number, its line count as git counts it: the empty
// piece after a final "\n" is no line ("a\n" has one line, "" none).
uint32_t file_line_count(const LineList& lines);

// Lines `start` to `end` (1-based, inclusive) joined by "\n", with one "\n"
// appended unless the text already ends with one. None when start > end, when
// either bound is above the line count, when start is 0, or when the text is
// empty or whitespace only.
std::optional<std::string> line_range_text(const LineList& lines, uint32_t start, uint32_t end);

// Lines `start` to `end` (valid, 1-based, inclusive) joined by "\n", with one
// "\n" appended unless the text already ends with one; blank text included.
std::string join_lines(const LineList& lines, uint32_t start, uint32_t end);

// Whether a text is empty or Unicode whitespace only.
bool is_blank(std::string_view text);

}  // namespace quorvel
