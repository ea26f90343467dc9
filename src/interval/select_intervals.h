#pragma once
// The greedy pass of the default ("submodular") objective: core fragments are
// ordered and given substitutes, the core pass places them, the fill pass
// spends the rest of the budget lazily by marginal utility per token, and two
// single-fragment alternatives built on the core selection are weighed
// against the fill result by utility value.
#include <cstdint>
#include <span>
#include <vector>

#include "interval/interval_common.h"
#include "interval/score_index.h"
#include "scoring/scored_state.h"

namespace quorvel {

struct IntervalInputs {
  std::span<const Fragment> fragments;  // the scorer's candidates, in its order
  const CoreSet& core;
  const ScoreMap& scores;
  const std::vector<Need>& needs;
  double tau = 0.0;
  uint32_t budget = 0;
  std::shared_ptr<const PathRoleWeights> path_role_weights;  // null: every path weighs 1
  const FragmentIdMap<Fragment>* excerpts = nullptr;
  const ArenaTextSet* admitted_paths = nullptr;
  const ArenaTextSet* secondary_admitted_paths = nullptr;
  const ChangedFileTiers* tiers = nullptr;
  const FlatFragmentIdMap<double>* changed_line_mass = nullptr;
  // A flat copy of `scores` for the many lookups; built here when absent.
  const ScoreIndex* score_index = nullptr;
};

GreedyResult select_intervals(const IntervalInputs& in);

}  // namespace quorvel
