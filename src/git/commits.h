#pragma once
// The diff range of a run and the commits it compared, for the provenance
// block. Never fails: sides that cannot be resolved are absent.
#include <optional>
#include <string>
#include <string_view>

#include "effective_config/range_commits.h"

namespace quorvel {

RangeCommits resolve_range_commits(std::string_view dir, std::optional<std::string_view> range,
                                   EffectiveConfig config);

// The record of a range text that was never resolved (the run was stopped
// first): the text as given and whether it compares with the working tree
// (no text, or a single revision), no commit. Starts no child.
RangeCommits unresolved_range_commits(std::optional<std::string_view> range, EffectiveConfig config);

}  // namespace quorvel
