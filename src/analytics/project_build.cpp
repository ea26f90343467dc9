#include "analytics/project_build.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "candidate_files/candidate_files.h"
#include "edges/mod.h"
#include "fragmentation/driver.h"
#include "git/diff.h"
#include "git/ignore.h"
#include "parsers/mod.h"
#include "sanitize/sanitize.h"
#include "types/fragment_id.h"

namespace quorvel {

namespace {

RunPtr unlimited_run() { return RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget); }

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

std::vector<std::string> list_project_files(const std::string& root, const RunPtr& run) {
  CurrentRunGuard installed(run);
  Result<std::vector<std::string>> listed = run_git_nul_list(root, {"ls-files", "-z"});
  if (!listed) return {};
  std::vector<std::string> joined;
  joined.reserve(listed->size());
  for (const std::string& rel : *listed) joined.push_back(join_root(root, rel));

  // Admission, on the worker pool, in listing order.
  std::vector<char> admitted(joined.size(), 0);
  const PathExclusions none;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, joined.size()), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) admitted[i] = admit_candidate_file(joined[i], root, none, *run);
    });
  });
  std::vector<std::string> candidates;
  std::vector<std::string> relative;
  for (size_t i = 0; i < joined.size(); ++i) {
    if (!admitted[i]) continue;
    std::optional<std::string> rel = relative_under_root(root, joined[i]);
    if (!rel) continue;
    candidates.push_back(std::move(joined[i]));
    relative.push_back(std::move(*rel));
  }

  // Nothing that the ignore files exclude or that names a credential store.
  const std::map<std::string, bool> ignored = collect_ignored_paths(root, relative, true);
  std::vector<std::string> kept;
  kept.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i)
    if (!ignored.contains(relative[i]) && !is_secret_rel_path(relative[i])) kept.push_back(std::move(candidates[i]));
  return kept;
}

void count_tokens_parallel(std::vector<Fragment>& fragments, RunState& run) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, fragments.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
      if (run.is_expired() || run.is_cancelled()) return;
      for (size_t i = r.begin(); i != r.end(); ++i) count_fragment_tokens(fragments[i]);
    });
  });
}

Result<ProjectGraph> build_project_graph(std::string_view root_dir) {
  Result<std::string> root = canonical_root(root_dir);
  if (!root) return std::move(root).error();

  ProjectGraph project;
  project.root_dir = std::move(*root);
  const std::string& canonical = project.root_dir;

  std::vector<std::string> files = list_project_files(canonical, unlimited_run());
  {
    RunPtr run = unlimited_run();
    CurrentRunGuard installed(run);
    FragmentIdSet seen;
    project.fragments = load_and_fragment_files(files, canonical, {}, seen, nullptr, false, *run, {});
  }
  std::vector<std::string>().swap(files);
  {
    RunPtr run = unlimited_run();
    count_tokens_parallel(project.fragments, *run);
  }
  {
    RunPtr run = unlimited_run();
    CurrentRunGuard installed(run);
    EdgeStageResult edges = build_all_edges(project.fragments, std::string_view(canonical),
                                            skip_similarity_and_history_for(project.fragments.size()), run);
    project.graph = build_fragment_graph(project.fragments, std::move(edges));
  }
  project.index_fragments();
  return project;
}

}  // namespace quorvel
