#pragma once
// The test seams of pipeline/analysis.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "pipeline/analysis.h"

namespace quorvel {

// With QUORVEL_EVAL_STRICT exactly "1": an error naming every QUORVEL_ name
// of the environment that is neither declared nor tolerated.
Result<void> strict_environment_check();
// The undeclared names, sorted, unique.
std::vector<std::string> undeclared_env_overrides();

// The tokens the document spends on the change inventory: per-line and
// fixed overhead plus the tokens of the listing.
uint32_t estimate_header_tokens(const ScoredState& state);

// Candidate texts read ahead, in byte order of the paths, up to the bulk
// text budget.
FileTextIndex preload_candidate_texts(const std::vector<std::string>& paths);

}  // namespace quorvel
