#include "scoring/graph_frame.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <string_view>
#include <unordered_map>

#include "edges/mod.h"
#include "edges/representatives.h"
#include "edges/weights.h"
#include "graph/all_edges.h"
#include "graph/filters.h"
#include "scoring/graph_frame_internal.h"
#include "util/release.h"
#include "util/stop_poll.h"

namespace quorvel {

double elapsed_ms(Clock::time_point start) {
  const auto now = Clock::now();
  if (now < start) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  const double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return secs * 1000.0;
}

FlatFragmentIdMap<double> scorer_seed_map(std::span<const Fragment> fragments, const CoreSet& core,
                                          const RunPtr& run) {
  size_t step = 0;
  auto stopped = [&] { return run && step_due(++step, kStopPeriods.items) && run_stop_requested(*run); };
  FlatFragmentIdMap<double> seeds;
  seeds.reserve(core.size());
  for (const FragmentId& id : core) {
    if (stopped()) return {};
    seeds.emplace(id, 1.0);
  }
  if (core.empty()) return seeds;
  const RepresentativeMap representatives = representative_fragment_by_path(fragments, run);
  if (run && run_stop_requested(*run)) return {};
  const double containment = edge_type_weight("containment").weight;
  for (const FragmentId& id : core) {
    if (stopped()) return {};
    auto it = representatives.find(id.path_str());
    if (it == representatives.end() || core.count(it->second)) continue;
    seeds.emplace(it->second, containment);
  }
  return seeds;
}

GraphFrame prepare_graph_frame(std::span<const Fragment> fragments, const CoreSet& core, RepoRoot root,
                               const RunPtr& run) {
  const bool skip = skip_similarity_and_history_for(fragments.size());
  const auto start = Clock::now();
  GraphFrame frame;
  frame.run = run;
  // The seed map needs no edges: it is made beside the edge stage (both
  // give up once the run stops; it then scores from no seeds, as a run
  // stopped before its scorer does).
  tbb::task_group beside;
  beside.run([&] { frame.seeds = scorer_seed_map(fragments, core, run); });
  EdgeStageResult stage = build_all_edges(fragments, root, skip, run);
  beside.wait();
  // A run stopped during the edge stage builds no graph: numbering and
  // filtering every fragment would outlast the deadline by seconds.
  if (run && run_stop_requested(*run)) {
    frame.stopped = true;
    frame.graph_build_ms = elapsed_ms(start);
    return frame;
  }
  // The reach gives up too once the run stops (the graph below then has no
  // rows).
  const std::function<bool()> run_stopped = [&] { return run && run_stop_requested(*run); };
  AdmissionReach reach = file_admission_sets(stage, frame.seeds, run_stopped);
  if (reach.strong_paths || reach.weighted_paths) {
    FileAdmission admission;
    if (reach.strong_paths) admission.admitted_paths = std::move(*reach.strong_paths);
    if (reach.weighted_paths) admission.secondary_admitted_paths = std::move(*reach.weighted_paths);
    frame.file_admission = std::move(admission);
  }
  // A run that stops meanwhile leaves the graph without rows (the finish
  // then takes the stopped run's outcome).
  frame.graph = build_fragment_graph(std::move(stage), AdjacencyRows::ForwardAndReverse, run.get());
  frame.graph_build_ms = elapsed_ms(start);
  return frame;
}

ScorerOutcome finish_graph_frame(GraphFrame frame, std::span<const Fragment> fragments, const CoreSet& core,
                                 ScoreMap scores) {
  // The filter looks at the run as it goes: a run that stops meanwhile takes
  // the stopped run's candidates instead.
  const auto run_stopped = [&] { return frame.run && run_stop_requested(*frame.run); };
  std::vector<Fragment> candidates;
  if (!graph_frame_stopped(frame)) candidates = filter_candidates(fragments, core, scores, frame.graph, run_stopped);
  if (graph_frame_stopped(frame)) {
    // The graph is freed beside the outcome, the seeds and scores after it.
    ScorerOutcome out;
    const ScoreMap& picked_from = frame.stopped || scores.empty() ? frame.seeds : scores;
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke([&] { FragmentGraph dropped = std::move(frame.graph); },
                           [&] { out = stopped_run_outcome(fragments, core, picked_from); });
    });
    release_in_parallel(frame.seeds, scores);
    out.graph_build_ms = frame.graph_build_ms;
    return out;
  }
  ScorerOutcome out;
  out.candidates = std::move(candidates);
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
  // Per file, the first fragment of the file's highest seed score. The
  // fragments are scanned in chunks side by side, each keeping the pick of
  // every run of one file's fragments (a file's fragments come together);
  // the picks are then taken in order, a later one only when it scores
  // higher. Only the first kStoppedRunFiles files are kept, so the chunks go
  // in waves, and the scan ends with the wave in which the picks pass them:
  // a stopped run of a million files looks at the first few thousand.
  struct Pick {
    std::string_view path;
    size_t index;
    double seed;
  };
  constexpr size_t kChunk = 2048;
  constexpr size_t kWave = 8;  // chunks: a wave holds the kept files when each has a fragment or two
  const size_t chunk_count = (fragments.size() + kChunk - 1) / kChunk;
  std::vector<std::vector<Pick>> chunks(std::min(kWave, chunk_count));
  auto scan = [&](size_t c, std::vector<Pick>& picks) {
    picks.clear();
    for (size_t i = c * kChunk, end = std::min(fragments.size(), i + kChunk); i < end; ++i) {
      auto it = seeds.find(fragments[i].id);
      const double seed = it != seeds.end() ? it->second : core.count(fragments[i].id) ? 1.0 : 0.0;
      if (!(seed > 0.0)) continue;
      const std::string_view path = fragments[i].path();
      if (picks.empty() || picks.back().path != path)
        picks.push_back({path, i, seed});
      else if (seed > picks.back().seed)
        picks.back() = {path, i, seed};
    }
  };
  // Keyed by views of the fragments' own paths: no copy per file (a file's
  // picks come together, so the first pick of a file beyond the kept ones
  // ends the walk).
  std::unordered_map<std::string_view, std::pair<size_t, double>> best;
  bool full = false;
  for (size_t wave = 0; wave < chunk_count && !full; wave += kWave) {
    const size_t in_wave = std::min(kWave, chunk_count - wave);
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(size_t{0}, in_wave, [&](size_t c) { scan(wave + c, chunks[c]); });
    });
    for (size_t c = 0; c < in_wave && !full; ++c)
      for (const Pick& pick : chunks[c]) {
        if (best.size() >= kStoppedRunFiles && !best.count(pick.path)) {
          full = true;
          break;
        }
        auto [at, added] = best.try_emplace(pick.path, pick.index, pick.seed);
        if (!added && pick.seed > at->second.second) at->second = {pick.index, pick.seed};
      }
  }
  std::vector<std::pair<size_t, double>> kept;
  kept.reserve(best.size());
  for (const auto& [path, pick] : best) kept.push_back(pick);
  std::sort(kept.begin(), kept.end());
  ScorerOutcome out;
  out.candidates.reserve(kept.size());
  out.scores.reserve(kept.size());
  for (const auto& [i, seed] : kept) {
    out.candidates.push_back(fragments[i]);
    out.scores.emplace(fragments[i].id, seed);
  }
  return out;
}

}  // namespace quorvel
