#pragma once
// The test seams of select/select_fragments.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "select/select_fragments.h"

namespace quorvel {

// The Boltzmann size penalty that makes the selection of `pool` just fill the
// budget: the largest lambda found whose selection still reaches it.
double calibrate_boltzmann_lambda(const BoltzmannPool& pool, uint32_t budget);

}  // namespace quorvel
