#pragma once
// The test seams of interval/core_select.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "interval/core_select.h"

namespace quorvel {

CoreBudgets core_budgets(uint32_t budget);

// Appends the fragment, records its span, spends its tokens and records its
// utility with `value`.
void accept_fragment(const NeedList& needs, const Fragment& f, CoreTally& tally, SelectionState& state,
                     double value);

}  // namespace quorvel
