#pragma once
// Where the impact analysis was blind: the changed files it could not parse
// fully (no grammar, a parse that timed out, broke or parsed only in part, a
// file too large or unreadable), and, per changed definition, the files that
// name it but were not analysed fully, so callers there may be missing.
// Both lists poll the run before each file and stop when it is over.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/grep.h"
#include "impact/index.h"
#include "impact/report.h"

namespace quorvel {

// A search of the too-large files made ahead (see missed_callers_files), and
// the files it looked in.
struct TooLargeSearch {
  std::vector<std::string> files;
  Result<GrepMatches> found;
};
using EarlyTooLargeSearch = std::function<std::optional<TooLargeSearch>()>;

// The words a person reads for an unanalysed file's reason.
std::string_view unanalysed_reason_message(std::string_view reason);

// The unanalysed changed files, sorted by language (none first) then path.
std::vector<ImpactFileEntry> unanalysed_changed_files(const ImpactIndex& index);

// The files that name `name` (a lower-cased identifier lookup), are of the
// definition's language family and did not parse fully, then the files the
// run skipped as too large that hold the name as a whole word (found by one
// `git grep`, never read whole); sorted by path.
std::vector<ImpactFileEntry> missed_callers_files(const ImpactIndex& index, const std::string& definition_rel,
                                                  std::string_view name, const EarlyTooLargeSearch& ahead = nullptr);

// The files skipped as too large that the search for a definition's name
// looks in: code files of its language family, other than its own and those
// already `listed`, sorted.
std::vector<std::string> too_large_search_files(const ImpactIndex& index, const std::string& definition_rel,
                                                const std::vector<ImpactFileEntry>& listed);
// One `git grep` of those files (at the store's revision) for the name as a
// word, at most five lines per file. Safe on any thread: it reads nothing
// of the index that changes.
Result<GrepMatches> search_too_large_files(const ImpactIndex& index, const std::vector<std::string>& files,
                                           std::string_view name);

}  // namespace quorvel
