/*
 * Turns a range or a named symbol into an impact report. Both entry points wrap their input in a
 * ChangeSource and share one routine, which scores the change and builds the report from the
 * scored state. An analysis error is returned as it stands, and no report is built.
 */
#include "pipeline/impact_run.h"

#include <chrono>

#include "impact/driver.h"
#include "pipeline/analysis.h"

namespace quorvel {
namespace {

// Now plus the timeout, saturated at the clock's far end.
std::chrono::steady_clock::time_point deadline_after(uint64_t timeout_secs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  // `room` is rounded down to whole seconds, so a smaller timeout cannot overflow the sum below;
  // UINT64_MAX, larger than any `room`, gives max().
  if (timeout_secs >= static_cast<uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(timeout_secs);
}

// One analysis in impact mode, then its impact report.
Result<ImpactReport> analyse_impact(std::string_view root, const ChangeSource& source,
                                    const std::vector<std::string>& paths, double alpha, ScoringMode mode,
                                    uint64_t timeout_secs, const std::optional<std::string>& range,
                                    const std::optional<std::string>& symbol) {
  // Taken before the analysis, whose time thus counts against the report: with a timeout of 60 and
  // 45 seconds of analysis, the report's deadline is 15 seconds off.
  const auto deadline = deadline_after(timeout_secs);
  Result<ScoredState> state = compute_scored_state_core(root, source, paths, alpha, mode, timeout_secs, true);
  if (!state) return state.error();
  // The state goes with its own parallel release.
  return build_impact_report(*state, range, symbol, deadline);
}

}  // namespace

Result<ImpactReport> run_impact(std::string_view root, const std::optional<std::string>& range,
                                const std::vector<std::string>& paths, double alpha, ScoringMode mode,
                                uint64_t timeout_secs, bool tree_takes_untracked) {
  ChangeSource source = ChangeSource::of_range(range);
  source.tree_takes_untracked = tree_takes_untracked;
  return analyse_impact(root, source, paths, alpha, mode, timeout_secs, range, std::nullopt);
}

Result<ImpactReport> run_symbol_impact(std::string_view root, const std::string& symbol,
                                       const std::vector<std::string>& paths, double alpha, ScoringMode mode,
                                       uint64_t timeout_secs) {
  // The report gets the symbol and no range, the reverse of run_impact.
  return analyse_impact(root, ChangeSource::of_symbol(symbol), paths, alpha, mode, timeout_secs, std::nullopt, symbol);
}

}  // namespace quorvel
