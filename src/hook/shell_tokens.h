#pragma once
// Splits an agent's shell command into words, control operators and output
// markers by the quoting, escaping, comment, redirection and here-document
// rules of a POSIX shell, without expanding anything: `$`, backquotes and
// command substitutions stay in the words as written. It never fails.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::hook {

// A token: a word (after quote removal), an operator ("&&", "&", "||",
// "|&", "|", ";;", ";", "(", ")"; ";" also stands for an unquoted line feed)
// or the output marker. Never empty.
using ShellToken = std::string;

// Standard output of the current command goes to a file at this point.
inline constexpr std::string_view kOutputFileMarker = "\x01>file";

std::vector<ShellToken> tokenize_shell_command(std::string_view command);

}  // namespace quorvel::hook
