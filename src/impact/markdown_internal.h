#pragma once
// The test seams of impact/markdown.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "impact/markdown.h"

namespace quorvel {

uint32_t impact_markdown_token_count(const ImpactReport& report);
uint32_t compact_impact_markdown_token_count(const ImpactReport& report);

}  // namespace quorvel
