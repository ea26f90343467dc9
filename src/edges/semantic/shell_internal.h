#pragma once
// The test seams of edges/semantic/shell.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/shell.h"

namespace quorvel {

// Whether the file's language is bash: the content decides where it can (the
// "#!" line of a script without extension), else the path (.bashrc, .sh ...).
bool is_bash_script(std::string_view path, std::string_view content);
// The command words of a text: per line (comment lines skipped), per segment
// between & ( ) ; ` { | }, the first word that is neither an assignment nor
// one of the words that stand before a command (if, sudo, env ...), kept when
// it is made of letters, digits and "-", ".", ":", "_".
std::unordered_set<std::string> shell_command_words(std::string_view text);

}  // namespace quorvel
