#pragma once
// The test seams of scoring/fusion.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include <functional>
#include <optional>

#include "scoring/fusion.h"

namespace quorvel {

// Each of these asks `stopped` (when given) every so many steps of each pass;
// once it answers true, the function gives up and returns what it has made
// so far (the scorers then answer as a stopped run).

// The entries of a ranking's score map that are positive, not core (no test
// with an empty core set) and among the ranking's candidates.
std::vector<std::pair<const FragmentId*, double>> fusion_ranking_entries(const ScoreMap& scores,
                                                                          const CoreSet& core,
                                                                          const FragmentIdSet& ids,
                                                                          const std::function<bool()>& stopped = {});

// The positive non-core entries of `scores`, transformed to (0, 1] by the
// tie-averaged percentile of their rank (or, with QUORVEL_PIT_TRANSFORM
// "maxnorm", divided by the largest score), for the candidates; and the first
// `top_k` candidates of the ranking.
NormalizedScores normalize_scores(const ScoreMap& scores, const FragmentIdSet& candidate_ids, const CoreSet& core,
                                  uint64_t top_k, const std::function<bool()>& stopped = {});

// Reciprocal-rank fusion: 1 / (rank + k) summed over both rankings, divided
// by the largest, core fragments at 1.0.
ScoreMap rrf_fused_scores(const FusionBaseRankings& rankings, const CoreSet& core, double k,
                          const std::function<bool()>& stopped = {});

// The blend of both normalised rankings with the agreement bonus, flattened
// (QUORVEL_PIT_SHAPE "flat") or mapped onto the ego score distribution.
ScoreMap pit_fused_scores(const FusionBaseRankings& rankings, const CoreSet& core, double blend,
                          double agreement_bonus, uint64_t agreement_top_k,
                          const std::function<bool()>& stopped = {});

// The fusion scorer's outcome: the fragments either ranking kept, through the
// candidate filter, with the ego graph, admission and build time and the
// fused scores; none once stopped. Takes the rankings' ids, graph and
// admission and leaves their scores.
std::optional<ScorerOutcome> finish_fusion(FusionBaseRankings&& rankings, ScoreMap fused,
                                           std::span<const Fragment> fragments, const CoreSet& core,
                                           const std::function<bool()>& stopped = {});

}  // namespace quorvel
