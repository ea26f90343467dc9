#pragma once
// The test seams of pipeline/selection_stage.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "pipeline/selection_stage.h"

namespace quorvel {

// The automatic budget: three times the core fragments' tokens (each counted
// up to 1500), clamped to 8000 .. 48000.
uint32_t auto_budget(const ScoredState& state);

// Subjects of the commit messages, expanded to whole messages while the
// expansion stays within a tenth of the budget.
std::vector<std::string> fit_commit_messages(const std::vector<std::string>& messages, uint32_t budget);

// The tier of each changed file for the selection: 0 code, 1 tests, 2
// configuration and prose, 3 mechanical or layout changes, 4 generated files.
// Only the files that hold a candidate or an excerpt, the ones the selection
// asks, get one. `fragmented`, when given, is fragmented_files of the
// state's changed files.
ChangedFileTiers changed_file_tiers(const ScoredState& state, const FragmentedFiles* fragmented = nullptr);

// Gives every changed file without a selected fragment one fragment of its
// own (a whole-file chunk when the run has none for it) while `remaining`
// allows. Returns the tokens left.
uint32_t ensure_changed(const ScoredState& state, std::vector<Fragment>& selection,
                        const FragmentIdSet& substitute_ids, uint32_t remaining);
uint32_t ensure_changed(const ScoredState& state, std::vector<Fragment>& selection,
                        const FragmentIdSet& substitute_ids, uint32_t remaining, const FragmentedFiles& fragmented);

}  // namespace quorvel
