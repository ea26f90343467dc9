#pragma once
// The search review: after the agent searched the code for names (its Grep
// tool, or a grep-family or git grep call), the names that the pending change
// edits are answered with what references them outside the diff, once per
// name, change and session.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook/records.h"
#include "hook/workers.h"

namespace quorvel::hook {

struct SearchQuery {
  std::string pattern;
  std::optional<std::string> path;  // absent: the event's working directory
};

// None when the event is no search (the responder goes on); otherwise the
// answer or the silence label.
std::optional<HookReply> respond_to_search(const HookPayload& payload, bool post, Clock::time_point started,
                                           HookOutcome& outcome, const ImpactAnalysis& analysis);

}  // namespace quorvel::hook
