// select_with_params: the selection and rendering of a PyScoredState under a
// budget and tau, as often as the host likes, on the thread that made it.
#include <thread>
#include <utility>

#include "pipeline/analysis.h"
#include "pipeline/select_render.h"
#include "pybridge/binding.h"
#include "pybridge/bodies.h"
#include "pybridge/errors.h"
#include "pybridge/json_to_py.h"
#include "pybridge/scored_state_value.h"

namespace quorvel::py {

namespace {

// Counts a call reading the state for as long as it lasts.
class Borrow {
 public:
  explicit Borrow(ScoredStateValue& value) : value_(value) { value_.borrows.fetch_add(1); }
  ~Borrow() { value_.borrows.fetch_sub(1); }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  ScoredStateValue& value_;
};

}  // namespace

PyRef fn_select_with_params(const ParsedArgs& args) {
  auto* value = dynamic_cast<ScoredStateValue*>(native_value(args.object("state"), PyClass::ScoredState));
  if (!value) {
    raise_no_native_value(PyClass::ScoredState);
    return {};
  }
  if (value->owner != std::this_thread::get_id()) return raise(panic_exception_type(), kScoredStateUsedElsewhere);
  Borrow borrow(*value);
  const std::optional<uint32_t> budget = args.opt_count32("budget_tokens");
  const std::optional<double> tau = args.opt_real("tau");
  const bool no_content = args.flag("no_content");
  std::shared_ptr<const ScoredState> state = value->state;
  Result<ContextResult> result = without_gil_then_release([&]() -> Result<ContextResult> {
    if (auto ok = check_tau(tau); !ok) return ok.error();
    if (state->scored.candidates.empty()) return render_empty_context(*state);
    // Each selection of a held state under its own deadline and the
    // caller's current token, never the analysis's.
    return select_and_render(*state, budget, tau, no_content, selection_run_for(*state));
  });
  if (!result) return error_to_py_exception(result.error());
  return context_result_to_py(std::move(*result), false, 0.0);
}

}  // namespace quorvel::py
