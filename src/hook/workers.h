#pragma once
// The review workers: each impact analysis a hook call needs runs on a
// detached thread of its own, with its own run and a timeout that ends it
// within the hook's budget, and sends exactly one message back; the hook
// waits for it only until its own deadline or its caller's cancel. A worker that fails sends nothing, which
// the waiting side sees as a dropped sender. The call's cancel token is the
// one thing of the caller a worker is given: a withdrawn call stops its
// review and the review's git children.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "hook/channel.h"
#include "hook/records.h"
#include "impact/report.h"
#include "types/scoring_mode.h"
#include "util/error.h"

namespace quorvel::hook {

inline constexpr uint64_t kReviewTimeoutSecs = kHookBudgetSecs;
// Of what is left of the hook's budget, the time kept for the answer after
// a review's analysis ends: its report, markers and the log.
inline constexpr std::chrono::seconds kAnswerReserve{1};
inline constexpr double kReviewAlpha = 0.6;
inline constexpr uint32_t kReviewBudgetTokens = 600;

// What of a change its review could not see: the changed files withheld
// from the analysis, and those it read nothing of, each by the reason it
// was not read. Paths are repository-relative.
struct ChangeGaps {
  uint64_t withheld_by_secret_policy = 0;
  uint64_t withheld_by_quorvel_ignore = 0;      // ".quorvel/ignore" rules
  std::vector<std::string> withheld_by_ignore;  // the repository's own ignore rules
  std::vector<std::string> unread;              // no fragment: unreadable or over a limit
  uint64_t withheld_unchecked = 0;              // the ignore check could not clear them (stopped, or a path too long)
  std::vector<std::string> binary;              // git calls them binary: no line to read
  std::vector<std::string> mode_only;           // only the file mode changed: no line to read
  std::vector<std::string> submodules;          // a submodule's commit moved: another repository's lines
  std::vector<std::string> unreviewed;          // the analysis stopped before it read them

  bool none() const {
    return withheld_by_secret_policy == 0 && withheld_by_quorvel_ignore == 0 && withheld_by_ignore.empty() &&
           unread.empty() && withheld_unchecked == 0 && binary.empty() && mode_only.empty() && submodules.empty() &&
           unreviewed.empty();
  }
};

// The sentences a review adds about its gaps ("" when there are none): how
// many changed files it withheld and why, and which gave it nothing to read.
std::string change_gaps_text(const ChangeGaps& gaps);

// A review's analysis: the impact report and the gaps of the change.
struct ReviewedChange {
  ImpactReport report;
  ChangeGaps gaps;
};

// The analysis a worker runs: the impact report of a range of the repository
// at `root` in the given mode (alpha 0.6, no paths), ended by its timeout in
// whole seconds (its git children too).
using ImpactAnalysis = std::function<Result<ReviewedChange>(const std::string& root, const std::string& range,
                                                            ScoringMode mode, uint64_t timeout_secs)>;
// The engine's impact run with those settings.
ImpactAnalysis default_impact_analysis();

struct RangeReview {
  std::string text;      // the text shown to the agent
  std::string headline;  // the first line of the rendered report
  bool partial = false;  // the analysis met a limit
};
// A review that failed: the label ("error:scoring", "error:pipeline", or
// "error:panic" for a fault inside the analysis; "timeout" and "error:panic"
// too for a worker whose message did not come) and the error's text, which
// the answer names.
struct ReviewFailure {
  std::string_view label;
  std::string error;
};
// A review, the label "empty" (the whole change reaches nothing outside the
// diff), or a failure.
using RangeReviewMessage = std::variant<RangeReview, std::string_view, ReviewFailure>;

struct PendingChangeIndex {
  std::map<std::string, std::string> by_name;  // definition name -> compact report
  std::set<std::string> layout_only_names;
  bool partial = false;
  std::string gaps;  // change_gaps_text of the pending change
};
// An index, or a failure.
using PendingChangeMessage = std::variant<PendingChangeIndex, ReviewFailure>;

struct RangeReviewRequest {
  OneShot<RangeReviewMessage>::Sender sender;
  std::string root;
  std::string range;
  HookTrigger subject;
  bool post = false;
  // The hook call's cancel token (none: the review cannot be withdrawn).
  CancelFlagPtr cancel;
  uint64_t timeout_secs = kReviewTimeoutSecs;  // review_timeout_secs of the call
};

// The timeout of a review that a call begun at `started` starts now: the
// whole seconds left of the hook's budget less the answer's reserve, at
// most kReviewTimeoutSecs; 0 when not a second is left, and no review
// starts then.
uint64_t review_timeout_secs(Clock::time_point started, Clock::time_point now = Clock::now());

// Thread bodies; each sends at most one message and never throws. The
// analysis runs under `cancel`, so that it and its git children stop once
// the hook's caller withdraws the call.
void hook_range_worker(RangeReviewRequest request, ImpactAnalysis analysis);
void hook_pending_change_worker(OneShot<PendingChangeMessage>::Sender sender, std::string root, ImpactAnalysis analysis,
                                CancelFlagPtr cancel, uint64_t timeout_secs);

// Waits for a worker's message until the hook's deadline (the budget after
// `started`) or until the call's cancel token is set. A withdrawn call ends
// as a timeout even when the message came first: what a cancelled review
// sends is partial, and nobody waits for the answer any more.
template <class T>
std::variant<T, ReceiveFailure> receive_review(typename OneShot<T>::Receiver& receiver, Clock::time_point started) {
  std::variant<T, ReceiveFailure> message = receiver.receive(review_deadline(started), [] { return hook_cancelled(); });
  if (hook_cancelled()) return ReceiveFailure::Timeout;
  return message;
}

// A wait that ended without the worker's message, as the failure the answer
// names: a review that did not finish within the hook's budget ("timeout") or a worker
// that ended without a message ("error:panic"). None for a withdrawn call,
// whose answer nobody reads.
std::optional<ReviewFailure> failure_of_wait(ReceiveFailure failure);

// The text up to the first line feed, without a carriage return before it.
std::string first_line(std::string_view text);

// The files of `range` that git's listing calls binary (no line counts),
// repository-relative; none when git cannot list them in the time of the
// calling thread's run.
std::vector<std::string> binary_changed_files(const std::string& root, const std::string& range);

// Starts `body` on a new detached thread (no per-thread context is carried
// over). False when the thread cannot be started.
bool start_detached(std::function<void()> body);

}  // namespace quorvel::hook
