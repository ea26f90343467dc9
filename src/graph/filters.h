#pragma once
// Graph-side candidate filters: the file-admission sets (what lies within two
// hops of the seeds over strong edges, and over linking edges above a weight
// floor), and the candidate filter that finishes the graph scorers' results
// (weakly linked code files out, only core and positively scored fragments,
// nothing nested in a changed fragment, at most 30 fragments per other file).
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "graph/edge_stage.h"
#include "graph/fragment_graph.h"
#include "types/arena_texts.h"
#include "types/fragment.h"
#include "types/fragment_id.h"

namespace quorvel {

// The files within reach of the seeds (a set of every changed file's path on
// a large change, kept in an arena: freed in a few blocks with the state).
struct AdmissionReach {
  std::optional<ArenaTextSet> strong_paths;
  std::optional<ArenaTextSet> weighted_paths;
};

// Both sets absent when QUORVEL_FILE_ADMISSION is exactly "0"; only the keys
// of the seed map are read. Both absent too once `stopped` (when given,
// asked every so many seeds, edges and nodes, from the pool's threads too)
// says so.
AdmissionReach file_admission_sets(const EdgeStageResult& result, const FlatFragmentIdMap<double>& seeds,
                                   const std::function<bool()>& stopped = {});

// The fragments the scorers hand on, as copies sharing their strings. Each
// pass over the fragments, the core set or the graph asks `stopped` (when
// given) every so many steps; once it answers true the filter gives up with
// no candidates (a run that has stopped takes its own).
std::vector<Fragment> filter_candidates(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                        const FlatFragmentIdMap<double>& scores, const FragmentGraph& graph,
                                        const std::function<bool()>& stopped = {});

// Copies of the core fragments and the fragments scored above 0, in input
// order. None once `stopped` (when given) answers true.
std::vector<Fragment> retain_scored_fragments(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                              const FlatFragmentIdMap<double>& scores,
                                              const std::function<bool()>& stopped = {});

// Files holding a core fragment keep all their fragments; every other file
// keeps its best `per_file_cap` (30) by `candidate_order`. Sorted by path,
// start line, end line. None once `stopped` (when given) answers true.
std::vector<Fragment> cap_fragments_per_file(std::vector<Fragment> fragments, const FragmentIdSet& core,
                                             const FlatFragmentIdMap<double>& scores,
                                             const std::function<bool()>& stopped = {});

// Whether `a` comes before `b`: the higher score first (total order of f64, a
// missing score +0.0), then path bytes, start line, end line.
bool candidate_order(const Fragment& a, const Fragment& b, const FlatFragmentIdMap<double>& scores);

}  // namespace quorvel
