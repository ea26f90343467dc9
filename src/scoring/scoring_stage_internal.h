#pragma once
// The test seams of scoring/scoring_stage.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "scoring/scoring_stage.h"

namespace quorvel {

// The excerpt of a core fragment's changed region, when it deserves one.
std::optional<Fragment> excerpt_for(const Fragment& fragment, std::span<const DiffHunk> hunks);

}  // namespace quorvel
