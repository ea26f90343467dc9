#pragma once
// The test seams of scoring/graph_frame.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "scoring/graph_frame.h"

namespace quorvel {

// Every core fragment at 1.0; the representative fragment of each file
// holding a core fragment, when not itself core, at the containment weight.
// With a run, each pass looks at it every 4,096 steps and gives up (empty)
// once it stops.
FlatFragmentIdMap<double> scorer_seed_map(std::span<const Fragment> fragments, const CoreSet& core,
                                          const RunPtr& run = nullptr);

}  // namespace quorvel
