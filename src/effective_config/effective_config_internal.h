#pragma once
// The test seams of effective_config/effective_config.h: functions that its
// source file defines for its own use, declared here for the tests and
// benchmarks that check them.
#include "effective_config/effective_config.h"

namespace quorvel {

// The 40 declared tunable names, ascending by bytes.
const std::vector<std::string_view>& declared_tunable_names();

}  // namespace quorvel
