// build_diff_context: the review context of a diff range as the context
// dictionary. The normal road analyses, selects and renders under the budget;
// the full road shows every fragment of every changed file. Both run without
// the interpreter lock.
#include <chrono>
#include <utility>

#include "pipeline/analysis.h"
#include "pipeline/full_road.h"
#include "pipeline/select_render.h"
#include "pybridge/binding.h"
#include "pybridge/bodies.h"
#include "pybridge/errors.h"
#include "pybridge/json_to_py.h"

namespace quorvel::py {

PyRef fn_build_diff_context(const ParsedArgs& args) {
  std::optional<ScoringMode> mode = scoring_mode_arg(args);
  if (!mode) return {};
  const std::string& root_dir = args.str("root_dir");
  const std::string& diff_range = args.str("diff_range");
  const std::optional<uint32_t> budget = args.opt_count32("budget_tokens");
  const double alpha = args.real("alpha");
  const std::optional<double> tau = args.opt_real("tau");
  const bool no_content = args.flag("no_content");
  const bool full = args.flag("full");
  const uint64_t timeout = args.count("timeout");
  const std::vector<std::string>& paths = args.str_list("paths");
  std::optional<std::string> range;
  if (!diff_range.empty()) range = diff_range;
  const auto start = std::chrono::steady_clock::now();
  Result<ContextResult> result = without_gil_then_release([&]() -> Result<ContextResult> {
    if (full) return build_full_road_context(root_dir, range, paths, no_content, timeout);
    if (auto ok = check_tau(tau); !ok) return ok.error();
    auto state = compute_scored_state_core(root_dir, ChangeSource::of_range(range), paths, alpha, *mode, timeout,
                                           false);
    if (!state) return state.error();
    if (state->scored.candidates.empty()) return render_empty_context_and_release(*state);
    return select_render_and_release(*state, budget, tau, no_content);
  });
  if (!result) return error_to_py_exception(result.error());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double total_ms = elapsed.count() < 0 ? 0.0 : std::chrono::duration<double, std::milli>(elapsed).count();
  return context_result_to_py(std::move(*result), true, total_ms);
}

}  // namespace quorvel::py
