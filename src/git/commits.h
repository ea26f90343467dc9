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

}  // namespace quorvel
