#include "analytics/project_build.h"

#include <tbb/task_group.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "discovery/file_discovery.h"
#include "edges/mod.h"
#include "fragmentation/driver.h"
#include "git/git_error.h"
#include "graph/all_edges.h"
#include "scoring/scoring_stage.h"
#include "tokenizer/o200k.h"
#include "types/fragment_id.h"

namespace quorvel {

namespace {

RunPtr unlimited_run() { return RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget); }

// A stage that the caller's token stopped left part of the project out, and
// nothing on a graph would tell: the build fails as a cancelled git command
// fails (unlimited runs stop for nothing else).
Result<void> not_cancelled(const RunState& run) {
  if (run.is_cancelled() || run.is_expired()) return GitError::cancelled().to_error();
  return ok_result();
}

Result<std::string> canonical_root(std::string_view root_dir) {
  const std::string given(root_dir);
  auto failure = [&](std::string reason) {
    return Error(std::move(reason)).with_context("failed to canonicalize root_dir '" + given + "'");
  };
  if (given.find('\0') != std::string::npos) return failure("path contains a NUL byte");
  char* resolved = ::realpath(given.c_str(), nullptr);
  if (!resolved) return failure(std::strerror(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

Result<ProjectGraph> build_project_graph(std::string_view root_dir) {
  Result<std::string> root = canonical_root(root_dir);
  if (!root) return std::move(root).error();

  ProjectGraph project;
  project.root_dir = std::move(*root);
  const std::string& canonical = project.root_dir;

  // The token vocabulary, which fragmenting and the token counts need, is
  // built on a worker while discovery waits for git (once per process; only
  // its first use waits for it).
  prepare_o200k_tokenizer_beside();
  std::vector<std::string> files;
  {
    RunPtr run = unlimited_run();
    CurrentRunGuard installed(run);
    // An ignore check that could not be made would leave an empty graph
    // that looks like an empty project.
    std::optional<Error> ignore_failure;
    files = discover_files(canonical, {}, {}, run, &ignore_failure);
    if (auto live = not_cancelled(*run); !live) return live.error();
    if (ignore_failure) return std::move(*ignore_failure);
  }
  {
    RunPtr run = unlimited_run();
    CurrentRunGuard installed(run);
    FragmentIdSet seen;
    // Batches of the usual size: workers take files one at a time whatever
    // the batch, and small batches let the texts of the next files be read
    // while the workers fragment the admitted ones (a batch larger than the
    // read-ahead window was read only once every worker had asked for it).
    // The texts are pooled per worker: the graph keeps them all and lets
    // them go together, a few chunks instead of blocks per fragment.
    project.fragments =
        load_and_fragment_files(files, canonical, {}, seen, nullptr, false, *run, {}, 0, nullptr, SeenIds::ConsultOnly,
                                FragmentTexts::Pooled);
    if (auto live = not_cancelled(*run); !live) return live.error();
  }
  std::vector<std::string>().swap(files);
  {
    // The graph's nodes are numbered beside the token counts (the numbering
    // reads only the fragments' ids), and the fragments' table is filled on
    // the graph's nodes once it is built. Each of them stops with the
    // caller's token, and a stopped step ends the build before the next one
    // starts.
    RunPtr run = unlimited_run();
    CurrentRunGuard installed(run);
    tbb::task_group beside;
    NumberedNodes nodes;
    beside.run([&] { nodes = number_fragment_nodes(project.fragments, run.get()); });
    count_fragment_tokens_parallel(project.fragments, run.get());
    beside.wait();
    if (auto live = not_cancelled(*run); !live) return live.error();
    EdgeStageResult edges =
        build_all_edges(project.fragments, std::string_view(canonical),
                        skip_similarity_and_history_for(project.fragments.size()), run, std::move(nodes));
    if (auto live = not_cancelled(*run); !live) return live.error();
    project.graph = build_fragment_graph(std::move(edges), AdjacencyRows::ForwardOnly, run.get());
    if (auto live = not_cancelled(*run); !live) return live.error();
    project.index_fragments(run.get());
    if (auto live = not_cancelled(*run); !live) return live.error();
  }
  return project;
}

}  // namespace quorvel
