#pragma once
// The rescue pass: spends a small reserve of the budget on high-scoring
// fragments of files that nothing selected so far represents, at most one
// per file.
#include <cstdint>
#include <span>
#include <vector>

#include "interval/score_index.h"
#include "scoring/scored_state.h"

namespace quorvel {

// Appends the rescued fragments to `selection`. The rescue fraction and the
// score percentile are read from the environment at each call.
void rescue_pass(std::vector<Fragment>& selection, std::span<const Fragment> run_fragments, const CoreSet& core,
                 const ScoreIndex& scores, uint32_t budget, const ArenaTextSet* admitted_paths);
inline void rescue_pass(std::vector<Fragment>& selection, std::span<const Fragment> run_fragments,
                        const CoreSet& core, const ScoreMap& scores, uint32_t budget, const ArenaTextSet* admitted_paths) {
  rescue_pass(selection, run_fragments, core, ScoreIndex(scores), budget, admitted_paths);
}

}  // namespace quorvel
