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
  // The seed map needs no edges: it is made beside the edge stage.
  tbb::task_group beside;
  beside.run([&] { frame.seeds = scorer_seed_map(fragments, core); });
  EdgeStageResult stage = build_all_edges(fragments, root, skip, run);
  beside.wait();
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
  ScorerOutcome out;
  out.candidates = filter_candidates(fragments, core, scores, frame.graph);
  out.graph = std::move(frame.graph);
  out.scores = std::move(scores);
  out.file_admission = std::move(frame.file_admission);
  out.graph_build_ms = frame.graph_build_ms;
  return out;
}

}  // namespace quorvel
