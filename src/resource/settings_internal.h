#pragma once
// The test seams of resource/settings.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "resource/settings.h"

namespace quorvel {

double hotspot_score_weight();  // constant 0.5

}  // namespace quorvel
