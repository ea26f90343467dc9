#pragma once
// Project file discovery: the candidate universe of a run. Every tracked file
// (at the run's revision, or in the index of the working tree), or the files
// of a directory walk when git cannot list them, admitted by the candidate
// rules, with ignored and secret files withheld.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "resource/run_state.h"
#include "util/error.h"

namespace quorvel {

// `excluded` are the changed files (left out of the result), `path_filters`
// the request's repository-relative paths (empty: the whole repository).
// Paths come back joined onto the root, in listing order. Never fails: a
// listing failure, a deadline or a cancellation is recorded on the run. An
// ignore check that cannot be made keeps no path; its error also goes to
// `ignore_failure`, when given, for a caller with no limits to name it in.
std::vector<std::string> discover_files(std::string_view root, std::span<const std::string> excluded,
                                        const std::vector<std::string>& path_filters, const RunPtr& run,
                                        std::optional<Error>* ignore_failure = nullptr);

// The last step of every road: paths outside the root, secret paths and
// ignored paths are dropped; order kept. When the ignore files cannot be
// evaluated, no path is kept and the run records the limit.
std::vector<std::string> filter_listed_candidates(std::string_view root, std::vector<std::string> paths,
                                                  bool after_git_listing, const RunPtr& run);

}  // namespace quorvel
