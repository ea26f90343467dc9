#pragma once
// The impact analysis of one scored state: for every definition the change
// touches, its callers outside the change with their tests, registrations
// and evidence and the commits of the range that touched it; for the change
// as a whole, its contracts, stale references, layout-only definitions,
// unanalysed files and the limits the run met. Never fails: what cannot be
// read or searched yields less, and limits are reported in the report.
#include <chrono>
#include <optional>
#include <string>

#include "impact/report.h"
#include "scoring/scored_state.h"

namespace quorvel {

// `range` on the range road, `symbol` on the symbol road; `deadline` bounds
// the commit counting (the run's own deadline bounds everything).
ImpactReport build_impact_report(const ScoredState& state, const std::optional<std::string>& range,
                                 const std::optional<std::string>& symbol,
                                 std::chrono::steady_clock::time_point deadline);

}  // namespace quorvel
