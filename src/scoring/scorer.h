#pragma once
// The Scorer interface and the five scorers of the scoring modes. A scorer
// ranks the run's fragments from the core set: the graph scorers (ego,
// personalized PageRank) over the fragment graph they build, the BM25 scorer
// by shared identifiers, the fusion scorers (rrf, pit) by combining the ego
// and BM25 rankings. Scorers are stateless apart from a few copied settings.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "edges/base.h"
#include "git/diff.h"
#include "resource/run_state.h"
#include "scoring/scored_state.h"
#include "types/fragment.h"
#include "types/scoring_mode.h"

namespace quorvel {

class Scorer {
 public:
  virtual ~Scorer() = default;
  // The fragments carry their token counts; `hunk_line_mass` is the
  // whole-hunk changed-line mass of the core fragments. A scorer reads only
  // what it needs of the inputs and never fails: limits met on the way are
  // recorded on the run.
  virtual ScorerOutcome score(std::span<const Fragment> fragments, const CoreSet& core,
                              std::span<const DiffHunk> hunks, RepoRoot root,
                              const FlatFragmentIdMap<double>& hunk_line_mass, const RunPtr& run) const = 0;
};

// Scores each fragment by its graph neighbourhood of the seeds.
class EgoScorer final : public Scorer {
 public:
  explicit EgoScorer(uint64_t graph_depth) : graph_depth_(graph_depth) {}
  ScorerOutcome score(std::span<const Fragment> fragments, const CoreSet& core, std::span<const DiffHunk> hunks,
                      RepoRoot root, const FlatFragmentIdMap<double>& hunk_line_mass, const RunPtr& run) const override;
  uint64_t graph_depth() const { return graph_depth_; }

 private:
  uint64_t graph_depth_;
};

// Forward and backward personalized PageRank from the core set, blended,
// normalised and lifted to a proximity floor near the hunks.
class PprScorer final : public Scorer {
 public:
  explicit PprScorer(double alpha) : alpha_(alpha) {}
  ScorerOutcome score(std::span<const Fragment> fragments, const CoreSet& core, std::span<const DiffHunk> hunks,
                      RepoRoot root, const FlatFragmentIdMap<double>& hunk_line_mass, const RunPtr& run) const override;
  double alpha() const { return alpha_; }

 private:
  double alpha_;
};

// Okapi BM25 with the core fragments as the query and every other fragment
// as a document; builds no graph.
class Bm25Scorer final : public Scorer {
 public:
  ScorerOutcome score(std::span<const Fragment> fragments, const CoreSet& core, std::span<const DiffHunk> hunks,
                      RepoRoot root, const FlatFragmentIdMap<double>& hunk_line_mass, const RunPtr& run) const override;
};

// The BM25 scorer's outcome, or none once `stopped` (when given; asked from
// the worker pool too) says stop.
std::optional<ScorerOutcome> bm25_outcome(std::span<const Fragment> fragments, const CoreSet& core,
                                          const std::function<bool()>& stopped);

// Reciprocal-rank fusion of the ego and BM25 rankings.
class RrfScorer final : public Scorer {
 public:
  RrfScorer(uint64_t graph_depth, double k) : graph_depth_(graph_depth), k_(k) {}
  ScorerOutcome score(std::span<const Fragment> fragments, const CoreSet& core, std::span<const DiffHunk> hunks,
                      RepoRoot root, const FlatFragmentIdMap<double>& hunk_line_mass, const RunPtr& run) const override;

 private:
  uint64_t graph_depth_;
  double k_;
};

// Blend of the transformed ego and BM25 scores, reshaped onto the ego
// ranking's score distribution (or flattened).
class PitScorer final : public Scorer {
 public:
  PitScorer(uint64_t graph_depth, double blend, double agreement_bonus, uint64_t agreement_top_k)
      : graph_depth_(graph_depth), blend_(blend), agreement_bonus_(agreement_bonus), agreement_top_k_(agreement_top_k) {}
  ScorerOutcome score(std::span<const Fragment> fragments, const CoreSet& core, std::span<const DiffHunk> hunks,
                      RepoRoot root, const FlatFragmentIdMap<double>& hunk_line_mass, const RunPtr& run) const override;

 private:
  uint64_t graph_depth_;
  double blend_;
  double agreement_bonus_;
  uint64_t agreement_top_k_;
};

}  // namespace quorvel
