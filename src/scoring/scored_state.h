#pragma once
// Everything one analysis produced up to scoring, as plain data: the scoring
// stage's output (fragments, scorer outcome, needs, core set, excerpts,
// changed-line mass), the change inventory, the run's provenance and timings,
// and the shared run. The ranking side fills it; selection and the documents
// only read it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "change_class/change_runs.h"
#include "core/core_set.h"
#include "git/commits.h"
#include "git/temp_objects.h"
#include "graph/fragment_graph.h"
#include "resource/run_state.h"
#include "scoring/range_changes.h"
#include "types/arena_texts.h"
#include "types/fragment.h"
#include "types/path_set.h"
#include "types/scoring_mode.h"
#include "utility/needs/need.h"

namespace quorvel {

// ---- Paths and scores ----

using ScoreMap = FlatFragmentIdMap<double>;

// The score of a fragment, 0.0 when the map has none.
inline double score_of(const ScoreMap& scores, const FragmentId& id) {
  auto it = scores.find(id);
  return it == scores.end() ? 0.0 : it->second;
}

// ---- Scoring stage output ----

// What the file-admission step of the graph-based scorers recorded.
struct FileAdmission {
  ArenaTextSet admitted_paths;
  ArenaTextSet secondary_admitted_paths;
};

struct ScorerOutcome {
  std::vector<Fragment> candidates;  // in the scorer's order
  FragmentGraph graph;
  ScoreMap scores;
  std::optional<FileAdmission> file_admission;  // absent for bm25
  double graph_build_ms = 0.0;
  uint64_t ppr_forward_pushes = 0;
  uint64_t ppr_backward_pushes = 0;
  bool ppr_truncated = false;
};

struct ScoringStageOutput {
  std::vector<Fragment> fragments;
  ScorerOutcome scored;
  std::vector<Need> needs;
  CoreSet core_set;
  FragmentIdMap<Fragment> excerpts;  // keyed by the core fragment's id
  FlatFragmentIdMap<double> changed_line_mass;
  double tokenization_ms = 0.0;
};

// ---- The scored state ----

// The change class of one changed file with its fixed reason text.
struct ChangeDescription {
  std::string path;  // repository-relative
  ChangeClass change_class = ChangeClass::Content;
  std::string_view reason;  // one of the fixed reason texts
};

// How long each stage of the analysis took, in milliseconds.
struct StageTimings {
  double pre_phase_ms = 0.0;
  double parse_changed_ms = 0.0;
  double universe_walk_ms = 0.0;
  double discovery_ms = 0.0;
  double parse_discovered_ms = 0.0;
  double tokenization_ms = 0.0;
  double graph_build_ms = 0.0;
  double scoring_ms = 0.0;
};

// Which changed files have a fragment of the state: a flag per changed
// file, made once per request (or once by the analysis, beside its universe
// walk) and read by each of the selection's and the rendering's passes over
// the changed files (a stopped run of a million files would otherwise look
// every fragment's path and every changed file up again in each pass).
struct FragmentedFiles {
  std::vector<char> has;  // by index into the changed files
  // Whether the changed files' texts (as fragment paths hold them) were
  // found in ascending order.
  bool ascending = false;
  bool has_fragment(size_t changed_index) const { return changed_index < has.size() && has[changed_index]; }
};

struct ScoredState {
  ScoredState() = default;
  ScoredState(ScoredState&&) = default;
  ScoredState& operator=(ScoredState&&) = default;
  // A large state frees its fragments (texts, identifier lists, paths) and its graph
  // side by side on the worker pool; a small one as its members go.
  ~ScoredState();

  // The private objects of the staged tree, when the run wrote one: the
  // later reads at the tree need them. First, so that it goes last.
  TempObjectsPtr staged_objects;
  std::string root;
  std::vector<Fragment> fragments;  // changed, discovered, then the stage's additions
  ScorerOutcome scored;
  std::vector<Need> needs;
  RangeChanges change_set;
  std::vector<ChangeDescription> changes;
  RangeCommits run_provenance;
  ChangeRuns file_classifications;
  std::optional<std::string> staged_tree;
  std::optional<std::string> diff_range;
  ScoringParams scoring_params;
  CoreSet core_set;
  FragmentIdMap<Fragment> excerpts;
  PathMap<std::string> discovery_sources;  // path -> strategy name
  RunPtr run;
  // The analysis's child-process budget in seconds: each later selection of
  // a held state gets the same (RunState::kNoBudget: none).
  uint64_t child_budget_secs = RunState::kNoBudget;
  FlatFragmentIdMap<double> changed_line_mass;
  // Of the change set's changed files and the fragments, when the analysis
  // made it beside its universe walk (a flag per changed file; none
  // otherwise): a stop late in a large run then finds it made.
  FragmentedFiles fragmented;
  StageTimings timings;
  uint32_t header_tokens = 0;
};

// Frees the state's fragments, candidates, excerpts, graph and scores (a
// large state's side by side on the worker pool); the rest of the state (the
// change inventory, the run, the provenance) stays as it was.
void release_ranked_parts(ScoredState& state);

// For a large state: runs `work` on the calling thread while
// release_ranked_parts frees the state on the worker pool, and returns once
// both are done; `work` must not read the parts being freed. A small state
// only runs `work` and keeps its parts until it goes.
void release_ranked_parts_beside(ScoredState& state, const std::function<void()>& work);

// The changed files' tiers that the selection stage hands to selection.
using ChangedFileTiers = ArenaPathMap<uint8_t>;

// The role weight of each candidate's path, by which the selection weighs
// the impact needs a fragment meets.
using PathRoleWeights = ArenaPathMap<double>;

}  // namespace quorvel
