#pragma once
// The agent hook's single entry point: one pre-tool-use or post-tool-use
// event of a coding agent in, review context, a gate decision or silence
// out. It never fails towards the agent: a problem ends in silence with an
// outcome label, or, where a review was due, in a note that says what the
// review could not do; nothing outlasts the hook's budget from the call's
// start.
#include <string_view>

#include "hook/records.h"
#include "hook/workers.h"

namespace quorvel::hook {

// `post`: a post-tool-use event. `gate`: the impact gate (a complete review
// denies an unreviewed pre-tool commit; a commit that stages for itself is
// denied outright). `outcome` is filled for the hook log. The calling
// thread's run bounds the git children; `analysis` runs on worker threads.
HookReply hook_respond_event(bool post, std::string_view event, bool gate, Clock::time_point started,
                             HookOutcome& outcome, const ImpactAnalysis& analysis = default_impact_analysis());

}  // namespace quorvel::hook
