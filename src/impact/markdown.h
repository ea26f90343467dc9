#pragma once
// The markdown impact report (for the host, its review marker and the agent
// hook), its two token measures, and the budget trim that shrinks a report
// until one of the measures fits.
#include <cstdint>
#include <functional>
#include <string>

#include "impact/report.h"

namespace quorvel {

// `compact` (the hook's form) lists no candidate callers one by one. With a
// budget, writing stops early once the text is over it (the text is then
// incomplete).
std::string render_impact_markdown(const ImpactReport& report, bool compact, RenderTokenBudget* budget = nullptr);

// Whether those counts exceed a budget; the rendering stops as soon as the
// part written shows it does.
bool impact_markdown_exceeds(const ImpactReport& report, uint32_t budget);
bool compact_impact_markdown_exceeds(const ImpactReport& report, uint32_t budget);

using ImpactMeasure = std::function<uint32_t(const ImpactReport&)>;
// Whether the report measures above the budget.
using ImpactBudgetTest = std::function<bool(const ImpactReport&, uint32_t budget)>;

// Stores the budget and, while the report exceeds it, drops the least useful
// material one step at a time, counting what it drops; then recomputes
// `empty`. The report may still exceed the budget when nothing is left to
// drop (or a definition with an unresolved note would be next). Each step
// tests the whole report again: give a test that stops rendering early (the
// `_exceeds` functions) to keep long trims linear.
void trim_impact_to_budget(ImpactReport& report, uint32_t budget, const ImpactBudgetTest& exceeds);
void trim_impact_to_budget(ImpactReport& report, uint32_t budget, const ImpactMeasure& measure);
// The same report as the trim with `impact_json_exceeds`, without testing
// again after the steps that only alter what a test that stopped early had
// not read yet (the trim of thousands of definitions, one by one).
void trim_impact_json_to_budget(ImpactReport& report, uint32_t budget);

}  // namespace quorvel
