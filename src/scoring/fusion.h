#pragma once
// What the two fusion scorers share: the ego and BM25 base rankings of the
// same fragments, the filter through which they read a ranking, the score
// normalisation of the "pit" mode and the assembly of the fused outcome.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "edges/base.h"
#include "resource/run_state.h"
#include "scoring/scored_state.h"
#include "types/fragment.h"

namespace quorvel {

struct FusionBaseRankings {
  ScorerOutcome ego;
  ScorerOutcome bm25;
  FragmentIdSet ego_ids;   // ids of the ego candidates
  FragmentIdSet bm25_ids;  // ids of the BM25 candidates
};

// The ego scorer (with `graph_depth`, building the graph), then the BM25
// scorer, one after the other.
FusionBaseRankings fusion_base_rankings(uint64_t graph_depth, std::span<const Fragment> fragments,
                                        const CoreSet& core, RepoRoot root, const RunPtr& run);

// The entries of a ranking's score map that are positive, not core (no test
// with an empty core set) and among the ranking's candidates.
std::vector<std::pair<const FragmentId*, double>> fusion_ranking_entries(const ScoreMap& scores,
                                                                          const CoreSet& core,
                                                                          const FragmentIdSet& ids);

// Sorts (id, score) pairs by score descending (total order), then path,
// start line, end line ascending.
void sort_ranking(std::vector<std::pair<const FragmentId*, double>>& entries);

struct NormalizedScores {
  ScoreMap transformed;
  FragmentIdSet top;
};

// The positive non-core entries of `scores`, transformed to (0, 1] by the
// tie-averaged percentile of their rank (or, with QUORVEL_PIT_TRANSFORM
// "maxnorm", divided by the largest score), for the candidates; and the first
// `top_k` candidates of the ranking.
NormalizedScores normalize_scores(const ScoreMap& scores, const FragmentIdSet& candidate_ids, const CoreSet& core,
                                  uint64_t top_k);

// Reciprocal-rank fusion: 1 / (rank + k) summed over both rankings, divided
// by the largest, core fragments at 1.0.
ScoreMap rrf_fused_scores(const FusionBaseRankings& rankings, const CoreSet& core, double k);

// The blend of both normalised rankings with the agreement bonus, flattened
// (QUORVEL_PIT_SHAPE "flat") or mapped onto the ego score distribution.
ScoreMap pit_fused_scores(const FusionBaseRankings& rankings, const CoreSet& core, double blend,
                          double agreement_bonus, uint64_t agreement_top_k);

// The fusion scorer's outcome: the fragments either ranking kept, through the
// candidate filter, with the ego graph, admission and build time and the
// fused scores.
ScorerOutcome finish_fusion(FusionBaseRankings rankings, ScoreMap fused, std::span<const Fragment> fragments,
                            const CoreSet& core);

}  // namespace quorvel
