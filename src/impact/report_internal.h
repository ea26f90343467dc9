#pragma once
// The test seams of impact/report.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "impact/report.h"

namespace quorvel {

// The token size of the report's document.
uint32_t impact_json_token_count(const ImpactReport& report);

}  // namespace quorvel
