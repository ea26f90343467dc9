#pragma once
// Where the impact analysis was blind: the changed files it could not parse
// fully (no grammar, a parse that timed out, broke or parsed only in part, a
// file too large or unreadable), and, per changed definition, the files that
// name it but were not analysed fully, so callers there may be missing.
// Both lists poll the run before each file and stop when it is over.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "impact/index.h"
#include "impact/report.h"

namespace quorvel {

// The unanalysed changed files, sorted by language (none first) then path.
std::vector<ImpactFileEntry> unanalysed_changed_files(const ImpactIndex& index);

// The files that name `name` (a lower-cased identifier lookup), are of the
// definition's language family and did not parse fully, then the files the
// run skipped as too large that hold the name as a whole word (found by one
// `git grep`, never read whole); sorted by path.
std::vector<ImpactFileEntry> missed_callers_files(const ImpactIndex& index, const std::string& definition_rel,
                                                  std::string_view name);

}  // namespace quorvel
