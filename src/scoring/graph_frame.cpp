#include "scoring/graph_frame.h"

#include <tbb/task_group.h>

#include "edges/mod.h"
#include "edges/representatives.h"
#include "edges/weights.h"
#include "graph/all_edges.h"
#include "graph/filters.h"
#include "scoring/graph_frame_internal.h"

namespace quorvel {

double elapsed_ms(Clock::time_point start) {
  const auto now = Clock::now();
  if (now < start) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  const double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return secs * 1000.0;
}

FragmentIdMap<double> scorer_seed_map(std::span<const Fragment> fragments, const CoreSet& core) {
  FragmentIdMap<double> seeds;
  for (const FragmentId& id : core) seeds.emplace(id, 1.0);
  if (core.empty()) return seeds;
  const RepresentativeMap representatives = representative_fragment_by_path(fragments);
  const double containment = edge_type_weight("containment").weight;
  for (const FragmentId& id : core) {
    auto it = representatives.find(id.path_str());
    if (it == representatives.end() || core.count(it->second)) continue;
    seeds.emplace(it->second, containment);
  }
  return seeds;
}

namespace {

PathSet paths_of(const FragmentIdSet& ids) {
  PathSet paths;
  paths.reserve(ids.size());
  for (const FragmentId& id : ids) paths.insert(id.path_str());
  return paths;
}

}  // namespace

GraphFrame prepare_graph_frame(std::span<const Fragment> fragments, const CoreSet& core, RepoRoot root,
                               const RunPtr& run) {
  const bool skip = skip_similarity_and_history_for(fragments.size());
  const auto start = Clock::now();
  GraphFrame frame;
  frame.run = run;
  // The seed map needs no edges: it is made beside the edge stage.
  tbb::task_group beside;
  beside.run([&] { frame.seeds = scorer_seed_map(fragments, core); });
  EdgeStageResult stage = build_all_edges(fragments, root, skip, run);
  beside.wait();
  // A run stopped during the edge stage builds no graph: numbering and
  // filtering every fragment would outlast the deadline by seconds.
  if (run && run_stop_requested(*run)) {
    frame.stopped = true;
    frame.graph_build_ms = elapsed_ms(start);
    return frame;
  }
  AdmissionReach reach = file_admission_sets(stage, frame.seeds);
  if (reach.strong_reach || reach.weighted_reach) {
    FileAdmission admission;
    if (reach.strong_reach) admission.admitted_paths = paths_of(*reach.strong_reach);
    if (reach.weighted_reach) admission.secondary_admitted_paths = paths_of(*reach.weighted_reach);
    frame.file_admission = std::move(admission);
  }
  frame.graph = build_fragment_graph(std::move(stage));
  frame.graph_build_ms = elapsed_ms(start);
  return frame;
}

ScorerOutcome finish_graph_frame(GraphFrame frame, std::span<const Fragment> fragments, const CoreSet& core,
                                 ScoreMap scores) {
  if (graph_frame_stopped(frame)) {
    ScorerOutcome out = stopped_run_outcome(fragments, core, frame.stopped || scores.empty() ? frame.seeds : scores);
    out.graph_build_ms = frame.graph_build_ms;
    return out;
  }
  ScorerOutcome out;
  out.candidates = filter_candidates(fragments, core, scores, frame.graph);
  out.graph = std::move(frame.graph);
  out.scores = std::move(scores);
  out.file_admission = std::move(frame.file_admission);
  out.graph_build_ms = frame.graph_build_ms;
  return out;
}

bool graph_frame_stopped(const GraphFrame& frame) {
  return frame.stopped || (frame.run && run_stop_requested(*frame.run));
}

ScorerOutcome stopped_run_outcome(std::span<const Fragment> fragments, const CoreSet& core,
                                  const ScoreMap& seeds) {
  // Per file, the first fragment of the file's highest seed score.
  PathMap<std::pair<size_t, double>> best;
  // The entry of the last file seen (a file's fragments come together).
  const std::string* last_path = nullptr;
  std::pair<size_t, double>* last = nullptr;
  for (size_t i = 0; i < fragments.size(); ++i) {
    auto it = seeds.find(fragments[i].id);
    const double seed = it != seeds.end() ? it->second : core.count(fragments[i].id) ? 1.0 : 0.0;
    if (!(seed > 0.0)) continue;
    if (!last_path || *last_path != fragments[i].path()) {
      auto [at, added] = best.try_emplace(fragments[i].path(), i, seed);
      last_path = &fragments[i].path();
      last = &at->second;
      if (added) continue;
    }
    if (seed > last->second) *last = {i, seed};
  }
  std::vector<size_t> kept;
  kept.reserve(best.size());
  for (const auto& [path, pick] : best) kept.push_back(pick.first);
  std::sort(kept.begin(), kept.end());
  ScorerOutcome out;
  for (size_t i : kept) {
    out.candidates.push_back(fragments[i]);
    out.scores.emplace(fragments[i].id, best.find(fragments[i].path())->second.second);
  }
  return out;
}

}  // namespace quorvel
