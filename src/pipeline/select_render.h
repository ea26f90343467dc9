#pragma once
// The second half of a context request: the selection stage over a scored
// state, then the context result with its timings and counters, the peak
// resident size, the provenance block and the coverage record; and the
// result of a state that has nothing to select.
#include <optional>
#include <vector>

#include "pipeline/selection_stage.h"
#include "render/context_result.h"
#include "scoring/scored_state.h"
#include "util/error.h"

namespace quorvel {

// Errors only for an inconsistent fragment graph met by the selection. The
// selection runs under `selection_run` (none: the state's own run, as right
// after the analysis); what that run records joins the state's records in
// the coverage.
Result<ContextResult> select_and_render(const ScoredState& state, std::optional<uint32_t> budget,
                                        std::optional<double> tau, bool no_content,
                                        const RunPtr& selection_run = nullptr);

// select_and_render of a state that is not read again: its change
// descriptions move into the result, and its fragments, graph and scores are
// freed on the worker pool while the coverage record is worked out (which
// reads none of them).
Result<ContextResult> select_render_and_release(ScoredState& state, std::optional<uint32_t> budget,
                                                std::optional<double> tau, bool no_content);

// The run of one more selection of a held state: the state's limits, a
// deadline and a child budget counted from now, the calling thread's cancel
// token, and the state's source store. Its records are its own, so that one
// selection never cuts the next and the analysis's deadline or token does
// not reach selections made later. None for a state without a run.
RunPtr selection_run_for(const ScoredState& state);

// The change inventory without fragments.
ContextResult render_empty_context(const ScoredState& state);
// The same of a state that is not read again: its change descriptions move
// into the result.
ContextResult render_empty_context_and_release(ScoredState& state);

// The repository-relative changed files that no fragment belongs to.
SortedPathSet changed_files_without_fragments(std::string_view root,
                                                                const std::vector<std::string>& changed_files,
                                                                const std::vector<Fragment>& fragments);
// The same by the flags of fragmented_files of the changed files.
SortedPathSet changed_files_without_fragments(std::string_view root, const std::vector<std::string>& changed_files,
                                              const FragmentedFiles& fragmented);

// The process's peak resident size in bytes, 0 when it cannot be read.
uint64_t peak_rss_bytes();

}  // namespace quorvel
