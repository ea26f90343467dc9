/*
 * Takes one locate request from its raw arguments to a result fitted to the budget, passing a
 * scored state through selection and result building and returning at the first stage that reports
 * an error.
 */
#include "locate/locate_road.h"

#include "locate/locate_document.h"
#include "pipeline/analysis.h"
#include "pipeline/selection_stage.h"

namespace quorvel {

Result<LocateResult> run_locate(std::string_view root_dir, std::optional<std::string> range,
                                std::optional<uint32_t> budget, double alpha, std::optional<double> tau,
                                ScoringMode mode, uint64_t timeout_secs, const std::vector<std::string>& paths) {
  if (auto ok = check_tau(tau); !ok) return ok.error();
  auto state = compute_scored_state_core(root_dir, ChangeSource::of_range(std::move(range)), paths, alpha, mode,
                                         timeout_secs, false);
  if (!state) return state.error();
  SelectionStageResult selection;
  // Without candidates the selection stage is not run, and the else branch fills in the
  // selection's fields itself.
  if (!state->scored.candidates.empty()) {
    auto staged = run_selection_stage(*state, budget, tau);
    if (!staged) return staged.error();
    selection = std::move(*staged);
  } else {
    selection.tau = tau.value_or(0.05);
    selection.budget_tokens = budget.value_or(0);
    selection.fragment_budget = selection.budget_tokens;
    // Kept as given: with no budget the two token fields above are 0 while this stays empty, so an
    // absent budget and an explicit 0 remain distinct.
    selection.budget_requested = budget;
    selection.commit_messages = state->change_set.commit_messages;
  }
  // The state is not read after the result: its change classes are handed on.
  LocateResult result = build_locate_result(*state, selection, &state->changes);
  fit_locate_to_budget(result);
  return result;
}

}  // namespace quorvel
