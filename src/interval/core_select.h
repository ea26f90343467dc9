#pragma once
// The core pass of the interval selection: places the fragments that the
// diff touches before anything else competes for the budget. One entry per
// changed file first (shrunk to an alternative or an excerpt when needed),
// then all core fragments in candidate order under the core and per-file
// budgets, then the deferred ones tier by tier from what is left, with
// representatives upgraded into the place of their substitutes.
#include <cstdint>
#include <vector>

#include "interval/candidate_order.h"
#include "interval/utility.h"
#include "scoring/scored_state.h"
#include "util/stop_poll.h"

namespace quorvel {

// What the core pass and the substitute upgrades read.
struct CoreInputs {
  const std::vector<Fragment>& core_fragments;  // in the order the interval selection hands them over
  const ScoreMap& scores;
  const NeedList& needs;
  uint32_t budget = 0;
  const FragmentIdMap<Fragment>& alternatives;
  const FragmentIdMap<Fragment>* excerpts = nullptr;
  const ChangedFileTiers* tiers = nullptr;
  ComparisonContext context;
};

// The budgets the core pass derives from the whole budget (fractions read at
// each call).
struct CoreBudgets {
  uint32_t core_budget = 0;
  uint32_t per_file_budget = 0;
  uint32_t entry_cap = 0;
};

// Places core fragments into the state; returns the ids of the core
// fragments that count as covered. A fragment is never selected twice: a core
// fragment whose chosen fragment is already selected counts as covered.
// When the thread's run is cancelled or past its deadline, the pass keeps
// what it placed so far and places no more (the entry pass still runs).
FragmentIdSet select_core_fragments(const CoreInputs& in, SelectionState& state);

// Whether the thread's current run is cancelled or past its deadline (the
// reason is recorded on the run); false without a run.
bool selection_should_stop();

// Whether a pass at its `step`-th item ends because the run stopped during
// the selection: a held state of every file of a large change is selected
// again under its own deadline and token, which may stop while its passes
// walk every fragment; they then keep what they made. The run is looked at
// every so many items. A run already stopped when the selection began
// (an analysis stopped early leaves few fragments) is selected whole, as
// is any outside a SelectionStart.
bool selection_should_stop_at(uint64_t step);
inline constexpr uint64_t kSelectionPollPeriod = kStopPeriods.items;  // items between two looks

// Marks, on this thread and for its lifetime, the start of a selection
// whose passes may stop on their way: those of a run still going by then.
class SelectionStart {
 public:
  SelectionStart();
  ~SelectionStart();
  SelectionStart(const SelectionStart&) = delete;
  SelectionStart& operator=(const SelectionStart&) = delete;

 private:
  bool outer_;
};

// The token bookkeeping of the core pass (upgrades leave it unchanged).
struct CoreTally {
  uint32_t used_tokens = 0;
  PathMap<uint32_t> file_tokens;
};

}  // namespace quorvel
