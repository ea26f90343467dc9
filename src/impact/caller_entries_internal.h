#pragma once
// The test seams of impact/caller_entries.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "impact/caller_entries.h"

namespace quorvel {

// The steps of that merge: a record without call lines gets its first line;
// one record is folded into the merged one before it.
void give_caller_its_site(ImpactCaller& record);
void merge_caller_record(ImpactCaller& merged, const ImpactCaller& record);

// For each span of the list, whether its lines hold another span of the list
// (an equal one included).
std::vector<bool> spans_holding_another(const std::vector<LineSpan>& spans);

}  // namespace quorvel
