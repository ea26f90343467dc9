#pragma once
// The test seams of resource/env.h: functions that its source file defines for
// its own use, declared here for the tests and benchmarks that check them.
#include "resource/env.h"

namespace quorvel {

// The current snapshot, or null when none was ever taken.
std::shared_ptr<const EnvSnapshot> environment_snapshot();

}  // namespace quorvel
