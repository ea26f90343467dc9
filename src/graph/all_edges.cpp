/*
 * Selects the enabled builder pairs and hands them, with the fragments, to build_graph_edges,
 * which does the actual work.
 */
#include "graph/all_edges.h"

#include "edges/mod.h"

namespace quorvel {

EdgeStageResult build_all_edges(std::span<const Fragment> fragments, RepoRoot root,
                                bool skip_similarity_and_history, const RunPtr& run) {
  return build_graph_edges(enabled_builder_pairs(skip_similarity_and_history), fragments, root, run);
}

// numbered is taken by value and moved on, so a caller can move its nodes in.
EdgeStageResult build_all_edges(std::span<const Fragment> fragments, RepoRoot root,
                                bool skip_similarity_and_history, const RunPtr& run, NumberedNodes numbered) {
  return build_graph_edges(enabled_builder_pairs(skip_similarity_and_history), fragments, root, run,
                           std::move(numbered));
}

}  // namespace quorvel
