#pragma once
// The greedy selection of the "boltzmann_modular" objective for one value of
// the size penalty lambda: core fragments first (smallest first), then the
// other fragments by score x exp(-lambda x tokens), each taken when it fits
// the budget and overlaps nothing selected.
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "interval/interval_common.h"
#include "scoring/scored_state.h"

namespace quorvel {

// A non-core fragment with tokens and a score: what the selection ranks
// by score x exp(-lambda x tokens) once the core fragments are in.
struct BoltzmannEntry {
  const Fragment* fragment;
  double score;
};

// The fragments of one selection prepared once for any number of lambdas
// (the calibration runs the selection many times).
class BoltzmannPool {
 public:
  // Borrows the fragments, which must outlive the pool.
  BoltzmannPool(std::span<const Fragment> fragments, const CoreSet& core, const ScoreMap& scores);

  GreedyResult select(uint32_t budget, double lambda) const;
  // The tokens `select` would spend, without copying fragments.
  uint32_t tokens_used(uint32_t budget, double lambda) const;

 private:
  template <class Accept>
  uint32_t run(uint32_t budget, double lambda, Accept&& accept) const;

  std::vector<const Fragment*> core_;  // in slice order, stably sorted by tokens
  std::vector<BoltzmannEntry> others_;  // in slice order
};

GreedyResult boltzmann_select(std::span<const Fragment> fragments, const CoreSet& core, const ScoreMap& scores,
                              uint32_t budget, double lambda);
uint32_t boltzmann_tokens_used(std::span<const Fragment> fragments, const CoreSet& core, const ScoreMap& scores,
                               uint32_t budget, double lambda);

// Iterator step: the next entry whose key score x exp(-lambda x tokens) is
// positive, with that key.
std::optional<std::pair<double, const Fragment*>> next_boltzmann_candidate(std::span<const BoltzmannEntry> entries,
                                                                           double lambda, size_t& cursor);

}  // namespace quorvel
