#pragma once
// Whether a file was produced by a code generator: by its name, its
// directories, or a marker in its first lines.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

bool is_generated_file(std::string_view path, std::string_view text);

// The first `n` lines of a text without their terminators (a "\r" before the
// "\n" removed too); a final newline does not start another line.
std::vector<std::string_view> first_lines(std::string_view text, size_t n);

}  // namespace quorvel
