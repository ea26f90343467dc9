#pragma once
// The frame shared by the graph scorers (ego and personalized PageRank): the
// edge stage, the seed map, the file admission and the fragment graph before
// their algorithm, the candidate filter and the outcome after it.
#include <optional>
#include <span>

#include "edges/base.h"
#include "graph/fragment_graph.h"
#include "resource/run_state.h"
#include "scoring/scored_state.h"
#include "types/fragment.h"

namespace quorvel {

struct GraphFrame {
  FragmentGraph graph;
  std::optional<FileAdmission> file_admission;
  double graph_build_ms = 0.0;
  FlatFragmentIdMap<double> seeds;  // the seed map, dropped by the finish
  // The run was cancelled or past its deadline when the edges were built:
  // no graph was built, and the seeds are the scores.
  bool stopped = false;
  RunPtr run;  // polled again by the finish
};

// Edge stage (similarity and history left out above the fragment threshold),
// seed map, file admission and graph, timed.
GraphFrame prepare_graph_frame(std::span<const Fragment> fragments, const CoreSet& core, RepoRoot root,
                               const RunPtr& run);

// The candidate filter and the outcome; push counts 0 and not truncated. A
// run stopped by now gets the stopped run's outcome of its scores (of its
// seeds when the scorer gave none) instead.
ScorerOutcome finish_graph_frame(GraphFrame frame, std::span<const Fragment> fragments, const CoreSet& core,
                                 ScoreMap scores);

// The outcome of a run that stopped before its scores were walked: per file,
// the first fragment of the file's highest seed score (the seed map's, else
// 1 for a core fragment) is the file's one
// candidate (in input order), scored with it, for the first
// kStoppedRunFiles files with one; no graph, no admission. The selection of
// a stopped run places one entry per file, and every other candidate would
// cost it a pass over the whole run.
ScorerOutcome stopped_run_outcome(std::span<const Fragment> fragments, const CoreSet& core,
                                  const ScoreMap& seeds);

// Whether the frame's run was stopped before its graph was built, or is
// cancelled or past its deadline now (then the scorer's algorithm is skipped
// and the finish keeps the seeds).
bool graph_frame_stopped(const GraphFrame& frame);

// Milliseconds since `start` as (seconds + nanoseconds / 1e9) x 1000.
double elapsed_ms(Clock::time_point start);

}  // namespace quorvel
