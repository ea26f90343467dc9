#pragma once
// The coherence pass: after the greedy pass, adds the definitions that the
// semantic graph neighbours of the selected fragments name, when they fit
// what is left of the budget.
#include <cstdint>
#include <vector>

#include "scoring/scored_state.h"
#include "util/error.h"

namespace quorvel {

// Appends the picks to `selection`. Fails only when the graph's adjacency
// names a row or node outside its arrays (an inconsistent graph), leaving
// `selection` unchanged.
Result<void> coherence_pass(std::vector<Fragment>& selection, const ScorerOutcome& scored, uint32_t budget,
                            const ArenaTextSet* admitted_paths);

}  // namespace quorvel
