#pragma once
// From caller candidates to the caller entries of the report: one caller per
// fragment (the innermost of nested ones), with the test that reaches it,
// the framework that registers it, or whether its file has tests; records
// of one caller (per call line, per chunk of one definition) merged into one.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "impact/callers.h"
#include "impact/index.h"
#include "impact/report.h"

namespace quorvel {

// The report's caller entries of one definition, strongest first; none once
// the run has stopped (the definition is then not reported).
std::vector<ImpactCaller> build_caller_entries(ImpactIndex& index, const std::vector<CandidateRecord>& records);

// Fills tested_by/tested_via, else registered_by, else file_tested, for a
// caller whose fragment is known (tests only when it is not).
void attach_caller_tests(ImpactIndex& index, ImpactCaller& entry, const Fragment* fragment, bool registrations);

// Merges the records that describe one caller (same path, evidence and
// symbol base): the widest span, all call lines, the strongest weight, a
// call over a reference, the first test link.
std::vector<ImpactCaller> merge_caller_records(std::vector<ImpactCaller> records);

// First and last line of a fragment.
struct LineSpan {
  uint32_t start = 0;
  uint32_t end = 0;
};

// "start-end" with unsigned 32-bit decimals (each may start with one "+").
std::optional<std::pair<uint32_t, uint32_t>> parse_line_span(std::string_view text);

// Weight (highest first, total order), then path, then the lines text.
void sort_callers(std::vector<ImpactCaller>& callers);

}  // namespace quorvel
