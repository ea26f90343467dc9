#include "select/select_fragments.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "interval/boltzmann.h"
#include "interval/core_select.h"
#include "interval/score_index.h"
#include "interval/select_intervals.h"
#include "postpass/coherence.h"
#include "postpass/rescue.h"
#include "resource/env.h"
#include "resource/settings.h"
#include "select/path_roles.h"
#include "select/select_fragments_internal.h"
#include "util/json.h"
#include "util/paths.h"

namespace quorvel {

namespace {

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point t) {
  const double s = std::chrono::duration<double>(SteadyClock::now() - t).count();
  return s > 0.0 ? s : 0.0;
}

void trace(bool on, const char* prefix, SteadyClock::time_point since) {
  if (!on) return;
  const std::string line = prefix + format_trace_seconds(seconds_since(since)) + "s\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string format_trace_seconds(double seconds) {
  if (!(seconds > 0.0) || !std::isfinite(seconds)) return "0";
  return format_plain_decimal(seconds);
}

// Default tau: 0.05 with a file admission, 0.12 without.
static double default_selection_tau(bool gated) { return gated ? 0.05 : 0.12; }

double calibrate_boltzmann_lambda(const BoltzmannPool& pool, uint32_t budget) {
  const BoltzmannSettings settings = boltzmann_settings();
  const double b = static_cast<double>(budget);
  const double target = b - std::fmax(settings.calibration_tolerance * b, 1.0);
  auto spent = [&](double lambda) { return static_cast<double>(pool.tokens_used(budget, lambda)); };
  double lo = settings.lower_bound;
  double hi = settings.upper_bound;
  if (spent(lo) < target) return lo;
  if (spent(hi) >= target) return hi;
  for (uint32_t round = 0; round < settings.bisect_iterations; ++round) {
    // A selection stopped on its way takes the penalty bracketed so far.
    if (selection_should_stop_at(0)) break;
    const double mid = std::sqrt(lo * hi);
    if (spent(mid) >= target)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

Result<SelectionResult> select_fragments(const ScoredState& state, uint32_t budget, std::optional<double> tau,
                                         const ChangedFileTiers& tiers) {
  const ScorerOutcome& scored = state.scored;
  const FileAdmission* admission = scored.file_admission ? &*scored.file_admission : nullptr;
  const ArenaTextSet* admitted = admission ? &admission->admitted_paths : nullptr;
  const ArenaTextSet* secondary = admission ? &admission->secondary_admitted_paths : nullptr;

  SelectionResult result;
  result.gated = admission != nullptr;
  result.tau = tau ? *tau : default_selection_tau(result.gated);

  const bool tracing = env_is_set("QUORVEL_TRACE_BUILDERS");
  const auto t0 = SteadyClock::now();
  const ScoreIndex score_index(scored.scores, selection_should_stop_at);

  GreedyResult greedy;
  if (state.scoring_params.boltzmann_objective) {
    const BoltzmannPool pool(scored.candidates, state.core_set, scored.scores);
    greedy = pool.select(budget, calibrate_boltzmann_lambda(pool, budget));
  } else {
    // A stopped run selects its core fragments alone, unweighted by role: no
    // path of the candidates is judged. One stopped while they are judged
    // keeps the weights found so far (its passes stop at their first look).
    auto path_role_weights = std::make_shared<PathRoleWeights>();
    std::optional<std::string_view> last_path;
    const std::span<const Fragment> weighed =
        selection_should_stop() ? std::span<const Fragment>() : std::span<const Fragment>(scored.candidates);
    uint64_t step = 0;
    for (const Fragment& f : weighed) {
      if (selection_should_stop_at(++step)) break;
      if (last_path && *last_path == f.path()) continue;  // consecutive fragments share their file
      last_path = f.path();
      if (!path_role_weights->count(f.path()))
        // Roles are judged on the path under the work-tree root; the
        // pipeline's paths are already joined, a relative one is joined here.
        path_role_weights->emplace(f.path(), path_role_weight(join_root(state.root, f.path())));
    }
    const IntervalInputs inputs{scored.candidates,   state.core_set,   scored.scores,
                                state.needs,         result.tau,       budget,
                                path_role_weights,   &state.excerpts,  admitted,
                                secondary,           &tiers,           &state.changed_line_mass,
                                &score_index};
    greedy = select_intervals(inputs);
  }
  trace(tracing, "selection greedy: ", t0);

  std::vector<Fragment> selection = std::move(greedy.fragments);
  const auto t1 = SteadyClock::now();
  if (auto ok = coherence_pass(selection, scored, budget, admitted); !ok.ok()) return ok.error();
  trace(tracing, "selection coherence: ", t1);

  const auto t2 = SteadyClock::now();
  // A stopped run is not rescued: the pass reads every fragment of the run.
  if (!selection_should_stop()) rescue_pass(selection, state.fragments, state.core_set, score_index, budget, admitted);
  trace(tracing, "selection rescue: ", t2);

  result.fragments = std::move(selection);
  result.substitute_ids = std::move(greedy.substitute_ids);
  result.greedy_iters = greedy.greedy_iters;
  result.stopping_certificate = greedy.stopping_certificate;
  return result;
}

}  // namespace quorvel
