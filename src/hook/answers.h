#pragma once
// The hook's answer document (the coding agent's tool-use hook protocol: an
// additional context and, at the impact gate, a denial) and the fixed texts
// it answers with when it has no review to show.
#include <string>
#include <string_view>

#include "hook/records.h"

namespace quorvel::hook {

// The strict gate's reason: a commit that stages for itself is not reviewed.
extern const std::string_view kStrictGateText;

// {"hookSpecificOutput":{"hookEventName":...,"additionalContext":text}} with,
// for a denial of a pre-tool event, the decision and its reason after it.
std::string hook_answer_json(bool post, std::string_view text, bool deny);

// The strict gate's denial: a pre-tool answer without context.
std::string strict_denial_json();

// The answer to a finished review: it denies when the gate is set and the
// review is complete, and then sets the outcome's label to "denied".
std::string gated_review_answer(bool gate, HookOutcome& outcome, bool post, std::string_view review_text,
                                bool partial);

// "quorvel did not analyse this command: <reason>. Run ..." for the label,
// which becomes the outcome's label.
std::string not_analysed_note(bool post, std::string_view label, HookOutcome& outcome);

// The same note for a review that an error stopped: the reason names the
// outcome's `failure`; the label ("no-range", "error:pipeline",
// "error:scoring", "timeout" or "error:panic" for a worker whose review did
// not come, or "retry-exhausted" when the runs a change may have are spent
// and the last one failed) becomes the outcome's label. It never denies.
std::string review_failed_note(bool post, std::string_view label, HookOutcome& outcome);

// "quorvel: <range or this change> reaches nothing outside the diff."; the
// outcome's label becomes "empty".
std::string nothing_outside_note(bool post, HookOutcome& outcome);

// The reminder that an earlier review of the same change still applies.
std::string reminder_text(bool past_tense, std::string_view earlier);

}  // namespace quorvel::hook
