#pragma once
// The test seams of ppr/proximity.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include <functional>

#include "ppr/proximity.h"

namespace quorvel {

// Each hunk's changed range appended to the list of its path; with
// `stopped`, the hunks up to a stop it says (asked every 4,096 hunks).
HunkRanges hunk_ranges(std::span<const DiffHunk> hunks, const std::function<bool()>& stopped = {});

// Per fragment, in fragment order and computed in parallel, its proximity
// weight, or none when it is core or its file has no hunk; with `stopped`
// (asked from the pool's threads, several at once), the blocks of 4,096
// fragments that begin after a stop it says are left without weights.
std::vector<std::optional<double>> proximity_weights(std::span<const Fragment> fragments, const CoreSet& core,
                                                     const HunkRanges& ranges,
                                                     const std::function<bool()>& stopped = {});

// The PageRank scores over a graph: the forward and the backward push as a
// parallel pair (each with the run installed on its thread), blended with the
// forward blend, normalised to sum 1, then lifted to the proximity floor.
// Records "diffusion_truncated" when a push stopped early.
PprScores ppr_scores(FragmentGraph& graph, std::span<const Fragment> fragments, const CoreSet& core,
                     std::span<const DiffHunk> hunks, const FlatFragmentIdMap<double>& hunk_line_mass, double alpha,
                     const RunPtr& run);

}  // namespace quorvel
