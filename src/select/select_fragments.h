#pragma once
// Fragment selection: turns a scored state into the fragments the result
// documents show, within a token budget, in three passes: the greedy pass
// (interval selection under the "submodular" objective, a calibrated
// Boltzmann selection under "boltzmann_modular"), the coherence pass and the
// rescue pass.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interval/boltzmann.h"

#include "scoring/scored_state.h"
#include "util/error.h"

namespace quorvel {

struct SelectionResult {
  std::vector<Fragment> fragments;  // greedy pass, then coherence, then rescue additions
  FragmentIdSet substitute_ids;
  uint64_t greedy_iters = 0;
  double stopping_certificate = 0.0;
  double tau = 0.0;  // the tau used
  bool gated = false;  // the scorer recorded a file admission
};

// Default tau: 0.05 with a file admission, 0.12 without.
double default_selection_tau(bool gated);

// Never polls the run itself (the fill pass of the interval selection does)
// and never fails on its input; the one error is an inconsistent fragment
// graph (an adjacency row or node outside its arrays), reported as an error
// value instead of stopping the process.
Result<SelectionResult> select_fragments(const ScoredState& state, uint32_t budget, std::optional<double> tau,
                                         const ChangedFileTiers& tiers);

// The Boltzmann size penalty that makes the selection of `pool` just fill the
// budget: the largest lambda found whose selection still reaches it.
double calibrate_boltzmann_lambda(const BoltzmannPool& pool, uint32_t budget);

// Seconds in plain decimal notation, shortest round-trip form ("0.0123").
std::string format_trace_seconds(double seconds);

}  // namespace quorvel
