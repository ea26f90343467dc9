#pragma once
// The test seams of scoring/ego.h: functions that its source file defines for
// its own use, declared here for the tests and benchmarks that check them.
#include <functional>

#include "resource/run_state.h"
#include "scoring/ego.h"

namespace quorvel {

// The ego scores over a built graph: the seeds' walks merged with the
// per-hop decay, then the lexical bonus of scored non-core fragments that
// share identifiers with the core fragments. With a run, they stop at its
// cancel or deadline (looked at between blocks of seeds, then every 4,096
// nodes or fragments): a stop before the scores are gathered leaves none, a
// stop after it the scores without any lexical bonus.
ScoreMap ego_scores(const FragmentGraph& graph, const FlatFragmentIdMap<double>& seed_map,
                    std::span<const Fragment> fragments, const CoreSet& core, uint64_t graph_depth,
                    RunState* run = nullptr);
// The same, asking `stopped` (when given) instead of a run; the bonus pass
// asks it from the pool's threads, several at once.
ScoreMap ego_scores(const FragmentGraph& graph, const FlatFragmentIdMap<double>& seed_map,
                    std::span<const Fragment> fragments, const CoreSet& core, uint64_t graph_depth,
                    const std::function<bool()>& stopped);

}  // namespace quorvel
