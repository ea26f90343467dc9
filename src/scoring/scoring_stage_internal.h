#pragma once
// The test seams of scoring/scoring_stage.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include <functional>

#include "scoring/scoring_stage.h"

namespace quorvel {

// The excerpt of a core fragment's changed region, when it deserves one;
// none when `stopped` (asked as a long excerpt is counted) answers true.
std::optional<Fragment> excerpt_for(const Fragment& fragment, std::span<const DiffHunk> hunks,
                                    const std::function<bool()>& stopped = {});

}  // namespace quorvel
