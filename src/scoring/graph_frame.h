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
  FragmentIdMap<double> seeds;  // the seed map, dropped by the finish
};

// Edge stage (similarity and history left out above the fragment threshold),
// seed map, file admission and graph, timed.
GraphFrame prepare_graph_frame(std::span<const Fragment> fragments, const CoreSet& core, RepoRoot root,
                               const RunPtr& run);

// The candidate filter and the outcome; push counts 0 and not truncated.
ScorerOutcome finish_graph_frame(GraphFrame frame, std::span<const Fragment> fragments, const CoreSet& core,
                                 ScoreMap scores);

// Milliseconds since `start` as (seconds + nanoseconds / 1e9) x 1000.
double elapsed_ms(Clock::time_point start);

}  // namespace quorvel
