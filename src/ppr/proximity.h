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

namespace quorvel {

using HunkRanges = std::unordered_map<std::string, std::vector<std::pair<uint32_t, uint32_t>>>;

// Each hunk's changed range appended to the list of its path.
HunkRanges hunk_ranges(std::span<const DiffHunk> hunks);

// Per fragment, in fragment order and computed in parallel, its proximity
// weight, or none when it is core or its file has no hunk.
std::vector<std::optional<double>> proximity_weights(std::span<const Fragment> fragments, const CoreSet& core,
                                                     const HunkRanges& ranges);

struct PprScores {
  ScoreMap scores;
  uint64_t forward_pushes = 0;
  uint64_t backward_pushes = 0;
  bool truncated = false;
};

// The PageRank scores over a graph: the forward and the backward push as a
// parallel pair (each with the run installed on its thread), blended with the
// forward blend, normalised to sum 1, then lifted to the proximity floor.
// Records "diffusion_truncated" when a push stopped early.
PprScores ppr_scores(FragmentGraph& graph, std::span<const Fragment> fragments, const CoreSet& core,
                     std::span<const DiffHunk> hunks, const FragmentIdMap<double>& hunk_line_mass, double alpha,
                     const RunPtr& run);

}  // namespace quorvel
