#include "scoring/scoring_stage.h"

#include "scoring/scorer.h"

namespace quorvel {

ScoringStageOutput run_scoring_stage(std::vector<Fragment> fragments, std::span<const DiffHunk>, std::string_view,
                                     const ScoringParams&, std::string_view, const RunPtr&) {
  ScoringStageOutput out;
  out.fragments = std::move(fragments);
  return out;
}

std::unique_ptr<Scorer> make_scorer(const ScoringParams& params) { return std::make_unique<EgoScorer>(params.graph_depth); }
ScorerOutcome EgoScorer::score(std::span<const Fragment>, const CoreSet&, std::span<const DiffHunk>, RepoRoot,
                               const FragmentIdMap<double>&, const RunPtr&) const {
  return {};
}

}  // namespace quorvel
