#pragma once
// The selection stage of a request: decides the token budget (given, or
// derived from the size of the change), reserves what the document spends
// outside fragments, tiers the changed files, selects, makes sure every
// changed file is represented when the budget allows, and writes the optional
// trace and provenance dump.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scoring/scored_state.h"
#include "util/error.h"

namespace quorvel {

struct SelectionLimits {
  double budget_multiplier = 3.0;
  uint32_t min_auto_budget = 8000;
  uint32_t max_auto_budget = 48000;
  uint32_t per_fragment_cap = 1500;
  uint32_t per_line_overhead = 4;
  uint32_t fixed_overhead = 24;
};
const SelectionLimits& selection_limits();

struct SelectionStageResult {
  std::vector<Fragment> fragments;  // the selection, then what ensure_changed added
  std::vector<LimitReason> limit_reasons;  // empty or [evidence_budget_exceeded]
  std::vector<std::string> commit_messages;  // the texts the document shows
  std::optional<uint32_t> budget_requested;
  FragmentIdSet substitute_ids;
  uint64_t greedy_iters = 0;
  double stopping_certificate = 0.0;
  double selection_ms = 0.0;
  double tau = 0.0;
  uint32_t budget_tokens = 0;
  uint32_t fragment_budget = 0;
  bool gated = false;
};

// The automatic budget: three times the core fragments' tokens (each counted
// up to 1500), clamped to 8000 .. 48000.
uint32_t auto_budget(const ScoredState& state);

// Subjects of the commit messages, expanded to whole messages while the
// expansion stays within a tenth of the budget.
std::vector<std::string> fit_commit_messages(const std::vector<std::string>& messages, uint32_t budget);

// The tier of each changed file for the selection: 0 code, 1 tests, 2
// configuration and prose, 3 mechanical or layout changes, 4 generated files.
ChangedFileTiers changed_file_tiers(const ScoredState& state);

// Gives every changed file without a selected fragment one fragment of its
// own (a whole-file chunk when the run has none for it) while `remaining`
// allows. Returns the tokens left.
uint32_t ensure_changed(const ScoredState& state, std::vector<Fragment>& selection,
                        const FragmentIdSet& substitute_ids, uint32_t remaining);

// Never fails on its input; the one error is an inconsistent fragment graph
// met by the selection. It runs under `run` (none: the state's own run).
Result<SelectionStageResult> run_selection_stage(const ScoredState& state, std::optional<uint32_t> budget,
                                                 std::optional<double> tau, const RunPtr& run = nullptr);

}  // namespace quorvel
