#pragma once
// The locate road: the analysis and the selection stage of a context
// request, turned into the locate result and fitted to the budget.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "locate/locate_result.h"
#include "types/scoring_mode.h"
#include "util/error.h"

namespace quorvel {

// `tau` is checked (finite, not negative) before the analysis starts. A state
// without candidates gets an empty selection (tau as given or 0.05, the
// budget as given or 0).
Result<LocateResult> run_locate(std::string_view root_dir, std::optional<std::string> range,
                                std::optional<uint32_t> budget, double alpha, std::optional<double> tau,
                                ScoringMode mode, uint64_t timeout_secs, const std::vector<std::string>& paths);

}  // namespace quorvel
