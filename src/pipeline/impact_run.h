#pragma once
// The range road of the impact functions: one analysis in impact mode under
// a deadline, handed to the impact analysis.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "impact/report.h"
#include "types/scoring_mode.h"
#include "util/error.h"

namespace quorvel {

// The analysis errors (repository, range, git, internal) are the only ones;
// the impact analysis itself always gives a report. `tree_takes_untracked`:
// see ChangeSource.
Result<ImpactReport> run_impact(std::string_view root, const std::optional<std::string>& range,
                                const std::vector<std::string>& paths, double alpha, ScoringMode mode,
                                uint64_t timeout_secs, bool tree_takes_untracked = true);

// The symbol road: the analysis of one named definition (a SymbolQueryError
// when the query is malformed or names nothing), then its impact.
Result<ImpactReport> run_symbol_impact(std::string_view root, const std::string& symbol,
                                       const std::vector<std::string>& paths, double alpha, ScoringMode mode,
                                       uint64_t timeout_secs);

}  // namespace quorvel
