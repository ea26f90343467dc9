#pragma once
// The second half of a context request: the selection stage over a scored
// state, then the context result with its timings and counters, the peak
// resident size, the provenance block and the coverage record; and the
// result of a state that has nothing to select.
#include <optional>
#include <vector>

#include "render/context_result.h"
#include "scoring/scored_state.h"
#include "types/error.h"

namespace quorvel {

// Errors only for an inconsistent fragment graph met by the selection.
Result<ContextResult> select_and_render(const ScoredState& state, std::optional<uint32_t> budget,
                                        std::optional<double> tau, bool no_content);

// The change inventory without fragments.
ContextResult render_empty_context(const ScoredState& state);

// The repository-relative changed files that no fragment belongs to.
std::unordered_set<std::string> changed_files_without_fragments(std::string_view root,
                                                                const std::vector<std::string>& changed_files,
                                                                const std::vector<Fragment>& fragments);

// The process's peak resident size in bytes, 0 when it cannot be read.
uint64_t peak_rss_bytes();

}  // namespace quorvel
