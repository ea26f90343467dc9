#pragma once
// The edge stage over every enabled builder of every registry group.
#include <span>

#include "graph/edge_stage.h"
#include "resource/run_state.h"
#include "types/fragment.h"

namespace quorvel {

// Runs every enabled builder and returns the edge stage's result.
EdgeStageResult build_all_edges(std::span<const Fragment> fragments, RepoRoot root,
                                bool skip_similarity_and_history, const RunPtr& run);
// The same, on nodes numbered beforehand from these fragments.
EdgeStageResult build_all_edges(std::span<const Fragment> fragments, RepoRoot root,
                                bool skip_similarity_and_history, const RunPtr& run, NumberedNodes numbered);

}  // namespace quorvel
