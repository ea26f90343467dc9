#pragma once
// The proximity floor of the PageRank scorer: every fragment of a changed
// file, outside the core set, weighs at least a base weight that falls with
// its line distance from the nearest hunk.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "git/diff.h"
#include "graph/fragment_graph.h"
#include "resource/run_state.h"
#include "scoring/scored_state.h"
#include "types/fragment.h"
#include "types/path_set.h"

namespace quorvel {

using HunkRanges = PathMap<std::vector<std::pair<uint32_t, uint32_t>>>;

struct PprScores {
  ScoreMap scores;
  uint64_t forward_pushes = 0;
  uint64_t backward_pushes = 0;
  bool truncated = false;
};

}  // namespace quorvel
