// compute_scored_state: one analysis up to scoring, without the interpreter
// lock, handed to the host as an opaque PyScoredState bound to this thread.
#include "pipeline/analysis.h"
#include "pybridge/binding.h"
#include "pybridge/bodies.h"
#include "pybridge/errors.h"
#include "pybridge/scored_state_value.h"

namespace quorvel::py {

PyRef fn_compute_scored_state(const ParsedArgs& args) {
  std::optional<ScoringMode> mode = scoring_mode_arg(args);
  if (!mode) return {};
  const std::string& root_dir = args.str("root_dir");
  const std::string& diff_range = args.str("diff_range");
  const double alpha = args.real("alpha");
  const uint64_t timeout = args.count("timeout");
  Result<ScoredState> state = without_gil_then_release([&] {
    std::optional<std::string> range;
    if (!diff_range.empty()) range = diff_range;
    return compute_scored_state_core(root_dir, ChangeSource::of_range(std::move(range)), {}, alpha, *mode, timeout,
                                     false);
  });
  if (!state) return error_to_py_exception(state.error());
  auto shared = std::make_shared<const ScoredState>(std::move(*state));
  return wrap_native(PyClass::ScoredState, std::make_unique<ScoredStateValue>(std::move(shared)));
}

}  // namespace quorvel::py
