#pragma once
// Builds the whole-project graph: lists and admits the project's files, reads
// and fragments them, counts their tokens and runs every enabled edge builder,
// all without resource limits. The thread's cancel token still stops every
// stage early; the graph then holds what was built.
#include <string>
#include <string_view>
#include <vector>

#include "graph/project_graph.h"
#include "resource/run_state.h"
#include "types/error.h"

namespace quorvel {

// The tracked files of the repository at `root` (canonical) that may be
// fragmented: admitted by the candidate rules, not secret by name, not
// excluded by the ignore files; root-joined, in listing order. A directory
// that git cannot list has none.
std::vector<std::string> list_project_files(const std::string& root, const RunPtr& run);

// Fills every token count that is still 0, on the worker pool, stopping when
// the run is cancelled.
void count_tokens_parallel(std::vector<Fragment>& fragments, RunState& run);

// Fails only when `root_dir` cannot be canonicalised: "failed to canonicalize
// root_dir '<root_dir>'", with the system's reason as its cause.
Result<ProjectGraph> build_project_graph(std::string_view root_dir);

}  // namespace quorvel
