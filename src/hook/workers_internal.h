#pragma once
// The test seams of hook/workers.h: functions that its source file defines for
// its own use, declared here for the tests and benchmarks that check them.
#include "hook/workers.h"

namespace quorvel::hook {

// The review of a report (the steps after the analysis), for the subject and
// event, with the sentences on the change's gaps; "empty" for an empty
// report of a change without gaps.
RangeReviewMessage review_of_report(ImpactReport report, const HookTrigger& subject, bool post,
                                    const ChangeGaps& gaps = {});
// The per-name reports of the pending change's report. `wanted` is asked
// before each name: once it says no (nobody waits for the index any more)
// the names left are not rendered.
PendingChangeIndex index_of_report(
    ImpactReport report, const std::function<bool()>& wanted = [] { return true; }, const ChangeGaps& gaps = {});

// The name in a layout-only entry "path::name (...)", or none.
std::optional<std::string> layout_only_name(std::string_view entry);

}  // namespace quorvel::hook
