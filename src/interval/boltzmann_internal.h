#pragma once
// The test seams of interval/boltzmann.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "interval/boltzmann.h"

namespace quorvel {

GreedyResult boltzmann_select(std::span<const Fragment> fragments, const CoreSet& core, const ScoreMap& scores,
                              uint32_t budget, double lambda);
uint32_t boltzmann_tokens_used(std::span<const Fragment> fragments, const CoreSet& core, const ScoreMap& scores,
                               uint32_t budget, double lambda);

}  // namespace quorvel
