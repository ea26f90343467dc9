#pragma once
// The diff range of a run and the commits it compared, for the provenance
// block. Never fails: sides that cannot be resolved are absent.
#include <optional>
#include <string>
#include <string_view>

#include "effective_config/effective_config.h"

namespace quorvel {

struct RangeCommits {
  EffectiveConfig config;               // carried unchanged
  std::optional<std::string> diff_range;  // the range exactly as given
  std::optional<std::string> base;        // commit id
  std::optional<std::string> head;        // commit id, or the right side as given (a tree id)
  bool working_tree = false;              // a revision compared with the working tree
};

RangeCommits resolve_range_commits(std::string_view dir, std::optional<std::string_view> range,
                                   EffectiveConfig config);

}  // namespace quorvel
