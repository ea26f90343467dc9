/*
 * Reads strings out of the event payload, names a trigger, and answers how much time a hook call
 * has left and whether it was cancelled. The payload lookups and the deadline depend only on their
 * arguments, while the time and cancel checks ask the run installed on the calling thread.
 */
#include "hook/records.h"

#include "resource/run_state.h"

namespace quorvel::hook {
namespace {

// The result points into `value`, so it lasts only as long as the payload stays alive and
// unchanged.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

const std::string* payload_string(const HookPayload& payload, std::string_view key) {
  const Json* v = member(payload, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

const std::string* payload_string(const HookPayload& payload, std::string_view outer, std::string_view inner) {
  const Json* o = member(payload, outer);
  return o ? payload_string(*o, inner) : nullptr;
}

std::string trigger_kind_word(const HookTrigger& trigger) {
  // One overload per alternative: a new trigger type without its own does not compile.
  struct Visitor {
    std::string operator()(const CommitTrigger&) const { return "commit"; }
    std::string operator()(const LandedTrigger& t) const { return t.operation; }
    std::string operator()(const PullRequestTrigger&) const { return "pr"; }
    std::string operator()(const InspectionTrigger&) const { return "inspect"; }
  };
  return std::visit(Visitor{}, trigger);
}

bool is_landed(const HookTrigger& trigger) { return std::holds_alternative<LandedTrigger>(trigger); }

std::optional<Clock::time_point> review_deadline(Clock::time_point started, Clock::time_point now) {
  const Clock::duration elapsed = now - started;
  // Started 5 s ago leaves 15 s of the 20; started 25 s ago ends the wait at once.
  if (elapsed > kHookBudget) return now;
  const Clock::duration left = kHookBudget - elapsed;
  // Compared by subtraction, since now + left could overflow the clock.
  if (now > Clock::time_point::max() - left) return std::nullopt;
  return now + left;
}

bool hook_time_left() { return !run_should_stop_at(0, 1, 0); }

CancelFlagPtr hook_cancel_flag() {
  RunPtr run = current_run();
  return run ? run->cancel_flag() : nullptr;
}

bool hook_cancelled() {
  RunPtr run = current_run();
  return run && run->cancel_flag() && run->cancel_flag()->is_cancelled();
}

}  // namespace quorvel::hook
