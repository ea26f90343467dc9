/*
 * Scores fragments by pushing weight from the core through the graph along both edge directions,
 * then lifts fragments near changed lines to a floor that shrinks with distance. The scorer
 * prepares a graph frame, has the scores computed on the frame's graph, and gives them back to the
 * frame to be finished. The blended push results are normalised to sum to one before the floor is
 * applied, so the final scores may sum to more. The run is polled between and during the steps,
 * and a stop seen there discards the scores but keeps any push counts.
 */
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "core/core_set.h"
#include "ppr/proximity.h"
#include "ppr/proximity_internal.h"
#include "ppr/push.h"
#include "resource/settings.h"
#include "scoring/graph_frame.h"
#include "scoring/scorer.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {
constexpr uint64_t kStepsPerPoll = kStopPeriods.items;  // hunks, nodes or fragments between two looks at the run

// The scores' push counts without the scores, for a run that stopped.
PprScores stopped_without_scores(PprScores out) {
  out.scores = ScoreMap();
  return out;
}
}  // namespace

HunkRanges hunk_ranges(std::span<const DiffHunk> hunks, const std::function<bool()>& stopped) {
  HunkRanges ranges;
  StopPoll poll(stopped, kStepsPerPoll);
  for (const DiffHunk& h : hunks) {
    // A stop leaves the ranges incomplete; ppr_scores looks at the run again before it uses the
    // weights built from them.
    if (poll.should_stop()) break;
    if (h.path) ranges[*h.path].push_back(changed_range(h));
  }
  return ranges;
}

std::vector<std::optional<double>> proximity_weights(std::span<const Fragment> fragments, const CoreSet& core,
                                                     const HunkRanges& ranges, const std::function<bool()>& stopped) {
  const FilteringSettings& settings = filtering_settings();
  // An empty entry means no floor: the fragment is in the core, its file has no changed range, or
  // a stop came before its block.
  std::vector<std::optional<double>> out(fragments.size());
  const auto weigh = [&](size_t i) {
    const Fragment& f = fragments[i];
    if (!core.empty() && core.count(f.id)) return;
    auto it = ranges.find(f.path());
    if (it == ranges.end() || it->second.empty()) return;
    uint32_t distance = UINT32_MAX;
    for (const auto& [s, e] : it->second) {
      uint32_t d = 0;
      if (s > f.end_line())
        d = s - f.end_line();
      else if (f.start_line() >= e)
        d = f.start_line() - e;
      distance = std::min(distance, d);
    }
    const double half = f.kind == FragmentKind::Definition ? settings.definition_proximity_half_decay
                                                           : settings.proximity_half_decay;
    // At distance 0 the weight is the full seed_base, and at a distance of half it is one half of
    // that; with half = 10, a distance of 30 gives a quarter.
    out[i] = settings.seed_base / (static_cast<double>(distance) / half + 1.0);
  };
  std::atomic<bool> stop_seen{false};
  // Each index writes only its own element of out, so the blocks need no lock. Relaxed order is
  // enough for the flag, which only spares later blocks the work and publishes no other data.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, fragments.size(), kStepsPerPoll), [&](const tbb::blocked_range<size_t>& r) {
    if (stop_seen.load(std::memory_order_relaxed) || (stopped && stopped())) {
      stop_seen.store(true, std::memory_order_relaxed);
      return;
    }
    for (size_t i = r.begin(); i != r.end(); ++i) weigh(i);
  });
  return out;
}

namespace {

// Sorted, de-duplicated edge keys and both adjacencies, for a graph that was
// not built by the graph framework.
void make_graph_ready(FragmentGraph& graph) {
  if (!graph.edge_keys_sorted) {
    auto& keys = graph.edge_keys;
    // unique drops only adjacent repeats, so the sort must come first; being stable, it keeps the
    // earliest key in the list for each source and target pair.
    std::stable_sort(keys.begin(), keys.end(), [](const EdgeKey& a, const EdgeKey& b) {
      return a.source != b.source ? a.source < b.source : a.target < b.target;
    });
    keys.erase(std::unique(keys.begin(), keys.end(),
                           [](const EdgeKey& a, const EdgeKey& b) { return a.source == b.source && a.target == b.target; }),
               keys.end());
    graph.edge_keys_sorted = true;
  }
  if (graph.adjacency) return;
  auto table = std::make_shared<NodeTable>();
  table->nodes.assign(graph.fragment_ids.begin(), graph.fragment_ids.end());
  // A node's number is its position among the sorted ids. Both adjacencies share this one table,
  // so an index means the same node in either, which the blending in ppr_scores relies on.
  std::sort(table->nodes.begin(), table->nodes.end());
  for (uint32_t i = 0; i < table->nodes.size(); ++i) table->index.emplace(table->nodes[i], i);
  std::shared_ptr<const NodeTable> shared = table;
  CsrPair pair{build_csr(graph.forward_map, shared), build_csr(graph.reverse_map, shared)};
  graph.node_table = shared;
  graph.adjacency = std::move(pair);
  // From here on the edges are read from the adjacency; the maps are emptied once both directions
  // are built from them.
  graph.forward_map.clear();
  graph.reverse_map.clear();
}

}  // namespace

PprScores ppr_scores(FragmentGraph& graph, std::span<const Fragment> fragments, const CoreSet& core,
                     std::span<const DiffHunk> hunks, const FlatFragmentIdMap<double>& hunk_line_mass, double alpha,
                     const RunPtr& run) {
  const PprSettings& settings = ppr_settings();
  const double epsilon = settings.tolerance;
  const double blend = settings.forward_blend;
  // Each pass over the nodes or the fragments looks at the run as it goes; a
  // stop on the way leaves no scores.
  const std::function<bool()> stopped = [&run] { return run && run_stop_requested(*run); };
  StopPoll poll(stopped, kStepsPerPoll);
  PprScores out;
  const bool has_nodes = graph.adjacency ? graph.adjacency->forward.node_count > 0 : !graph.fragment_ids.empty();
  if (has_nodes && !core.empty()) {
    make_graph_ready(graph);
    const CsrAdjacency& forward = graph.adjacency->forward;
    const CsrAdjacency& reverse = graph.adjacency->reverse;
    PushResult f, b;
    tbb::parallel_invoke(
        [&] {
          // Each task sets its own guard, because TBB may run the two pushes on different threads.
          CurrentRunGuard guard(run);
          f = ppr_push(forward, core, &hunk_line_mass, alpha, epsilon);
        },
        [&] {
          CurrentRunGuard guard(run);
          b = ppr_push(reverse, core, &hunk_line_mass, alpha, epsilon);
        });
    out.forward_pushes = f.pushes;
    out.backward_pushes = b.pushes;
    out.truncated = f.truncated || b.truncated;
    // Truncation is noted on the run but does not end the scoring; the estimates reached so far
    // are used.
    if (out.truncated && run) run->note_limit(LimitReason::DiffusionTruncated);
    // A run stopped by now has no scores: its outcome keeps the seeds.
    if (poll.should_stop_now()) return out;
    const size_t n = forward.node_count;
    std::vector<double> combined(n);
    // With a blend of 0.7, estimates of 0.2 forward and 0.4 backward give 0.14 + 0.12 = 0.26.
    for (size_t i = 0; i < n; ++i) combined[i] = f.estimate[i] * blend + b.estimate[i] * (1.0 - blend);
    double total = -0.0;
    for (double v : combined) total += v;
    // When every estimate is zero the division is skipped, as it would turn the scores into NaN.
    if (total > 0.0)
      for (double& v : combined) v /= total;
    for (size_t i = 0; i < n; ++i) {
      if (poll.should_stop()) return stopped_without_scores(std::move(out));
      // Nodes without weight get no entry, and the floor step below reads a missing entry as 0.
      if (combined[i] > 0.0) out.scores.emplace(forward.nodes()[i], combined[i]);
    }
  }

  if (poll.should_stop_now()) return stopped_without_scores(std::move(out));
  // The floor is computed even when the graph or the core is empty, so changed files can still
  // receive scores without any push.
  const auto floor = proximity_weights(fragments, core, hunk_ranges(hunks, stopped), stopped);
  if (poll.should_stop_now()) return stopped_without_scores(std::move(out));
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (poll.should_stop()) return stopped_without_scores(std::move(out));
    if (!floor[i]) continue;
    const double weight = *floor[i];
    auto it = out.scores.find(fragments[i].id);
    const double current = it == out.scores.end() ? 0.0 : it->second;
    // The floor replaces a lower score and is not added to it: a weight of 0.3 lifts 0.26 to 0.3
    // and leaves 0.5 alone.
    if (weight > current) out.scores.insert_or_assign(fragments[i].id, weight);
  }
  return out;
}

ScorerOutcome PprScorer::score(std::span<const Fragment> fragments, const CoreSet& core,
                               std::span<const DiffHunk> hunks, RepoRoot root,
                               const FlatFragmentIdMap<double>& hunk_line_mass, const RunPtr& run) const {
  GraphFrame frame = prepare_graph_frame(fragments, core, root, run);
  // A run stopped before the pushes keeps its seeds (the finish).
  PprScores ppr = graph_frame_stopped(frame)
                      ? PprScores()
                      : ppr_scores(frame.graph, fragments, core, hunks, hunk_line_mass, alpha_, run);
  // Only the score map is moved out of ppr, so its counters can still be read below. The frame is
  // given up here, after the scoring has finished with its graph.
  ScorerOutcome out = finish_graph_frame(std::move(frame), fragments, core, std::move(ppr.scores));
  out.ppr_forward_pushes = ppr.forward_pushes;
  out.ppr_backward_pushes = ppr.backward_pushes;
  out.ppr_truncated = ppr.truncated;
  return out;
}

}  // namespace quorvel
