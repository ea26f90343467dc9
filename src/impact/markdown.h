#pragma once
// The markdown impact report (for the host, its review marker and the agent
// hook), its two token measures, and the budget trim that shrinks a report
// until one of the measures fits.
#include <cstdint>
#include <functional>
#include <string>

#include "impact/report.h"

namespace quorvel {

// `compact` (the hook's form) lists no candidate callers one by one.
std::string render_impact_markdown(const ImpactReport& report, bool compact);

uint32_t impact_markdown_token_count(const ImpactReport& report);
uint32_t compact_impact_markdown_token_count(const ImpactReport& report);

using ImpactMeasure = std::function<uint32_t(const ImpactReport&)>;

// Stores the budget and, while the measure exceeds it, drops the least useful
// material one step at a time, counting what it drops; then recomputes
// `empty`. The report may still exceed the budget when nothing is left to
// drop (or a definition with an unresolved note would be next).
void trim_impact_to_budget(ImpactReport& report, uint32_t budget, const ImpactMeasure& measure);

}  // namespace quorvel
