#pragma once
// The git, gh and search-program calls of one shell command, found without
// running anything: the command is tokenized and walked once, following its
// directory changes (cd, pushd, popd), subshell parentheses and simple
// variable assignments. What depends on run-time values is marked unresolved.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::hook {

struct CommandInvocation {
  // git: the subcommand ("grep" is "git grep"); gh: "gh " + subcommand;
  // rg, ag, ack, grep, egrep, fgrep: "grep".
  std::string name;
  std::vector<std::string> args;  // after the subcommand (the program for searches), no output markers
  // The directory the call runs in as far as the command changed it; absent
  // means the event's working directory, a relative text is relative to it.
  std::optional<std::string> cwd;
  bool output_redirected = false;  // to a file or into a pipe
  bool cwd_unresolved = false;     // the directory cannot be known; `cwd` is not to be trusted
};

std::vector<CommandInvocation> extract_command_invocations(std::string_view command);

using ShellVariables = std::unordered_map<std::string, std::string>;

// `$NAME` and `${NAME}` references to known variables replaced by their
// values; the expansion stops early once the text is longer than 4096 bytes
// (a value the walk no longer uses).
std::string expand_known_variables(std::string_view text, const ShellVariables& variables);
// "~" and "~/rest" with HOME (trailing '/' removed); anything else unchanged.
std::string expand_home(std::string_view text);
// `path` under `base` (trailing '/' of the base removed); the path itself
// without a base or when it is absolute. Nothing is normalised.
std::string join_directory(const std::optional<std::string>& base, std::string_view path);

}  // namespace quorvel::hook
