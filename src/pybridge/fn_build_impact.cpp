// build_impact: the impact analysis of a range (or of one named definition),
// trimmed to a token budget and returned as the impact document or as the
// markdown report; a plain range also leaves a review marker for the hook.
#include "hook/fingerprint.h"
#include "hook/markers.h"
#include "hook/workers.h"
#include "impact/markdown.h"
#include "pipeline/impact_run.h"
#include "pybridge/binding.h"
#include "pybridge/bodies.h"
#include "pybridge/errors.h"
#include "resource/env.h"
#include "resource/run_state.h"

namespace quorvel::py {
namespace {

constexpr uint32_t kDefaultImpactBudget = 2000;

// No limit but the wall time.
ResourceLimits wall_limit_only(uint64_t secs) {
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = secs;
  return limits;
}

// Records that the pending change of `range` has been reviewed, with the
// first line of the report. Every failure is silent.
void record_review(const std::string& root, const std::string& range, const ImpactReport& report) {
  if (env_is_set("QUORVEL_NO_MARKER")) return;  // the snapshot: no lock is held here
  std::optional<std::string> fingerprint = hook::snapshot_worktree(root, range);
  if (!fingerprint) return;
  const std::string first_line = report.empty ? std::string() : hook::first_line(render_impact_markdown(report, false));
  hook::write_review_marker("id-" + *fingerprint, first_line, !report.limits.empty());
}

}  // namespace

PyRef fn_build_impact(const ParsedArgs& args) {
  std::optional<ScoringMode> mode = scoring_mode_arg(args);
  if (!mode) return {};
  const std::string& root_dir = args.str("root_dir");
  const std::string& diff_range = args.str("diff_range");
  const double alpha = args.real("alpha");
  const uint64_t timeout = args.count("timeout");
  const std::vector<std::string>& paths = args.str_list("paths");
  const bool markdown = args.flag("markdown");
  const std::optional<std::string> symbol = args.opt_str("symbol");
  const std::optional<int64_t> budget_arg = args.opt_int64("budget");

  std::optional<std::string> range;
  if (!diff_range.empty()) range = diff_range;
  std::optional<std::string> marker_range;
  if (!symbol && paths.empty()) marker_range = range.value_or("HEAD");

  // A negative budget, read as unsigned, is beyond any report.
  uint32_t budget = kDefaultImpactBudget;
  if (budget_arg) {
    const uint64_t wide = static_cast<uint64_t>(*budget_arg);
    budget = wide > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wide);
  }

  Result<std::string> text = without_gil_then_release([&]() -> Result<std::string> {
    // The call's bound, counted from its start and holding the caller's
    // token: the review marker's git children come after the analysis and
    // get only what is left of the timeout, never a fresh one.
    RunPtr call = RunState::create(wall_limit_only(timeout), timeout);
    Result<ImpactReport> report = symbol ? run_symbol_impact(root_dir, *symbol, paths, alpha, *mode, timeout)
                                         : run_impact(root_dir, range, paths, alpha, *mode, timeout);
    if (!report) return std::move(report).error();
    if (marker_range) {
      CurrentRunGuard bounded(call);
      record_review(root_dir, *marker_range, *report);
    }
    if (markdown) {
      trim_impact_to_budget(*report, budget, impact_markdown_exceeds);
      return render_impact_markdown(*report, false);
    }
    trim_impact_json_to_budget(*report, budget);
    return write_impact_json(*report);
  });
  if (!text) return error_to_py_exception(text.error());
  return PyRef::steal(PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace"));
}

}  // namespace quorvel::py
