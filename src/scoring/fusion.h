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

struct NormalizedScores {
  ScoreMap transformed;
  FragmentIdSet top;
};

}  // namespace quorvel
