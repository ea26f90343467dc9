#pragma once
// The diff range of a run and the commits it compared, as the provenance block
// records them; the repository layer fills it.
#include <optional>
#include <string>

#include "effective_config/effective_config.h"

namespace quorvel {

struct RangeCommits {
  EffectiveConfig config;               // carried unchanged
  std::optional<std::string> diff_range;  // the range exactly as given
  std::optional<std::string> base;        // commit id
  std::optional<std::string> head;        // commit id, or the right side as given (a tree id)
  bool working_tree = false;              // a revision compared with the working tree
};

}  // namespace quorvel
