#pragma once
// The records that one agent-hook call passes between its steps: the event
// as the agent sent it, the outcome it reports for the hook log, what a tool
// call is to the hook (its trigger), the call's result, and the deadline by
// which the call stops waiting for a review worker.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "resource/cancel.h"
#include "util/json.h"

namespace quorvel::hook {

using Clock = std::chrono::steady_clock;

// The event payload, parsed; read only through the accessors below, which
// treat a key of a non-object, and a value of another type, as absent.
using HookPayload = Json;

// The string at `key` of an object, or none.
const std::string* payload_string(const HookPayload& payload, std::string_view key);
// The string at `outer`.`inner`, or none.
const std::string* payload_string(const HookPayload& payload, std::string_view outer, std::string_view inner);

// Outcome labels that reach the hook log.
namespace label {
inline constexpr std::string_view kPayloadError = "error:payload";
inline constexpr std::string_view kRecorded = "recorded";
inline constexpr std::string_view kUnsupportedSyntax = "unsupported-syntax";
inline constexpr std::string_view kUnresolvedDir = "unresolved-dir";
inline constexpr std::string_view kRecordError = "error:record";
inline constexpr std::string_view kNotGit = "not-git";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kSeen = "seen";
inline constexpr std::string_view kEmpty = "empty";
inline constexpr std::string_view kReminder = "reminder";
inline constexpr std::string_view kRetryExhausted = "retry-exhausted";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kPanic = "error:panic";
inline constexpr std::string_view kPipelineError = "error:pipeline";
inline constexpr std::string_view kScoringError = "error:scoring";
inline constexpr std::string_view kNoTrigger = "no-trigger";
inline constexpr std::string_view kNoRange = "no-range";
inline constexpr std::string_view kUnresolvedRef = "unresolved-ref";
inline constexpr std::string_view kNotThisSession = "not-this-session";
inline constexpr std::string_view kClean = "clean";
inline constexpr std::string_view kNoSymbol = "no-symbol";
inline constexpr std::string_view kPartial = "partial";
inline constexpr std::string_view kShown = "shown";
// Consumed by the responder; never logged.
inline constexpr std::string_view kNoRecord = "no-record";
inline constexpr std::string_view kNothingLanded = "nothing-landed";
}  // namespace label

// What one call reports beside its answer; every field starts absent and a
// later setter replaces an earlier value.
struct HookOutcome {
  std::optional<std::string> session;
  std::optional<std::string> root;
  std::optional<std::string> range;
  std::optional<std::string> kind;  // "commit", "pr", "inspect", a landed operation, "grep"
  std::optional<std::string_view> label;
  // The error that stopped the review, when one did: the answer names it.
  std::optional<std::string> failure;
};

// A git commit is about to run.
struct CommitTrigger {
  bool amend = false;
  bool index_only = false;  // it records exactly the current index
};
// A finished git operation landed something.
struct LandedTrigger {
  std::string operation;  // "commit", "merge", "cherry-pick", "revert" or "push"
  uint64_t other_refs = 0;
};
// A gh pr create is about to run.
struct PullRequestTrigger {
  std::optional<std::string> base;
  std::optional<std::string> head;
};
// A git diff or git status has just shown the pending change.
struct InspectionTrigger {
  std::optional<std::vector<std::string>> session_edits;
  uint64_t other_pending = 0;
  bool cached = false;
};
using HookTrigger = std::variant<CommitTrigger, LandedTrigger, PullRequestTrigger, InspectionTrigger>;

// "commit", "pr", "inspect", or a landed trigger's operation.
std::string trigger_kind_word(const HookTrigger& trigger);
bool is_landed(const HookTrigger& trigger);

// The result of one call: an answer (the JSON text for the agent) or silence
// with an outcome label.
struct HookReply {
  std::optional<std::string> answer;
  std::string_view label;  // the silence label; empty for an answer

  static HookReply silent(std::string_view l) { return HookReply{std::nullopt, l}; }
  static HookReply answered(std::string text) { return HookReply{std::move(text), {}}; }
};

// How long a hook call takes at most, counted from its start: the host's
// run for the call (its git children included) ends then, and so does the
// wait for a review, which is given what is left of it. The agent waits for
// the answer, so it comes within this time and a moment.
inline constexpr uint64_t kHookBudgetSecs = 20;
inline constexpr std::chrono::seconds kHookBudget{kHookBudgetSecs};

// When a wait for a review worker ends: `started` + the budget, or now when
// that has passed; none when the instant cannot be represented.
std::optional<Clock::time_point> review_deadline(Clock::time_point started, Clock::time_point now = Clock::now());

// Whether the call still has time: polls the run installed on the calling
// thread (the host's budget for the call), so that the hook stops
// its own work, and starts no git child, once that budget is spent. True
// when no run is installed.
bool hook_time_left();

// The cancel token of the run installed on the calling thread (the host's
// token when the call runs in its scope), or none without a run: handed to
// the call's review worker, so that a withdrawn call stops its review too.
CancelFlagPtr hook_cancel_flag();
// Whether that token is set.
bool hook_cancelled();

}  // namespace quorvel::hook
