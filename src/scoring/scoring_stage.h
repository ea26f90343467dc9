#pragma once
// The scoring stage: the last step of an analysis before selection. It counts
// every fragment's tokens, takes the core set from the hunks, cuts excerpts of
// large changed fragments, adds the signature fragments, computes the
// changed-line mass, runs the scorer of the run's mode and derives the needs
// of the change, capped at the run's max_needs.
#include <span>
#include <string_view>
#include <vector>

#include "git/diff.h"
#include "resource/run_state.h"
#include "scoring/scored_state.h"
#include "types/fragment.h"
#include "types/scoring_mode.h"

namespace quorvel {

// Fragments of fewer lines get no excerpt; a window wider than this share of
// the fragment is not worth one; lines kept around the changed region.
inline constexpr uint32_t kExcerptMinSpan = 12;
inline constexpr double kExcerptMaxShare = 0.7;
inline constexpr uint32_t kExcerptContextLines = 3;

// `fragments` are the changed and discovered fragments of the run (moved
// in); `hunks` the run's changed hunks in diff order, with the same
// root-joined path texts as the fragments; `diff_text` the unified diff.
// Never fails; limits are recorded on the run.
ScoringStageOutput run_scoring_stage(std::vector<Fragment> fragments, std::span<const DiffHunk> hunks,
                                     std::string_view diff_text, const ScoringParams& params,
                                     std::string_view root, const RunPtr& run);

// Counts, on the worker pool, the tokens of every fragment from index `from`
// on whose count is still 0 (with the per-fragment overhead). Once `run`
// (when given) is cancelled or past its deadline, the fragments not yet
// counted, and the one whose count the stop cut short, get the count of one
// token per byte instead, which no count of theirs exceeds: a budget met
// with such counts is met with the real ones.
void count_fragment_tokens_parallel(std::vector<Fragment>& fragments, RunState* run, size_t from = 0);

}  // namespace quorvel
