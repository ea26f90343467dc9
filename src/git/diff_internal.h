#pragma once
// The test seams of git/diff.h: functions that its source file defines for its
// own use, declared here for the tests and benchmarks that check them.
#include "git/diff.h"

namespace quorvel {

// "diff", the fixed options, `extra`, then (when a range is given)
// "--end-of-options" and the range as passed, then (when pathspecs are given)
// "--" and the pathspecs. InvalidRange / InvalidPath before git runs.
Result<std::vector<std::string>> diff_command_args(const std::vector<std::string>& extra,
                                                   std::optional<std::string_view> range,
                                                   const std::vector<std::string>& pathspecs);

// The hunk parser of changed_line_hunks over diff text already read.
std::vector<DiffHunk> parse_changed_line_hunks(std::string_view diff_text, std::string_view root);

Result<std::vector<RenamePair>> git_renames(std::string_view dir, std::optional<std::string_view> range,
                                            const std::vector<std::string>& pathspecs);
// The -z --name-status record walker of git_renames.
std::vector<RenamePair> parse_rename_records(std::string_view nul_output);

// Every changed path name of the range (deleted or not), repository-relative
// and unquoted, in git's order.
Result<std::vector<std::string>> list_changed_names(std::string_view dir, std::optional<std::string_view> range,
                                                    const std::vector<std::string>& pathspecs);

std::vector<std::string> split_nul_fields(std::string_view output);

}  // namespace quorvel
