#pragma once
// Paths in text that a person or an agent reads (hook answers, impact
// markdown, notes and comment lines) are written one way: as git quotes
// them in its diffs and listings, so that no name can add a line of its own
// to the text or pass for another name, and a reader can take a name back
// with git's own unquoting.
#include <string>
#include <string_view>

namespace quorvel {

// The path as git prints it with core.quotePath on: unchanged when no byte
// needs quoting, else in double quotes with the double quote and the
// backslash escaped, \a \b \t \n \v \f \r for those controls, and every
// other control byte, DEL and byte of 0x80 and above as a backslash and
// three octal digits.
std::string git_quoted_path(std::string_view path);
// git_quoted_path's text appended to `out`.
void append_git_quoted_path(std::string& out, std::string_view path);

}  // namespace quorvel
