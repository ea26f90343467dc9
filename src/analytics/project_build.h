#pragma once
// Builds the whole-project graph: discovers the project's files (tracked
// files, or a directory walk where git cannot list them), reads and fragments
// them, counts their tokens and runs every enabled edge builder, all without
// resource limits. The thread's cancel token still stops the listing, the
// reading and the edge stage early; the build then fails with the
// cancellation GitError, so that no part of a project passes for the whole.
#include <string_view>

#include "graph/project_graph.h"
#include "util/error.h"

namespace quorvel {

// Fails when `root_dir` cannot be canonicalised ("failed to canonicalize
// root_dir '<root_dir>'", with the system's reason as its cause), when the
// ignore rules cannot be read, and when the caller's token cancels it
// (GitError "cancelled").
Result<ProjectGraph> build_project_graph(std::string_view root_dir);

}  // namespace quorvel
