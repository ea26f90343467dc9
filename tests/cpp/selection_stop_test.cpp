// A selection whose run stops on its way (a held scored state of every file
// of a large change, selected again and cancelled) ends its passes over the
// state within one poll period and keeps what they made; a run that had
// stopped before the selection began, or never stops, is selected whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "interval/boltzmann.h"
#include "interval/core_select.h"
#include "interval/select_intervals.h"
#include "interval/score_index.h"
#include "pipeline/selection_stage_internal.h"
#include "resource/run_state.h"
#include "select/select_fragments.h"
#include "select/select_fragments_internal.h"
#include "select_test_support.h"

using namespace quorvel;
using quorvel::select_test::make_fragment;

namespace {

// Three poll periods of files, one core fragment each.
constexpr size_t kFiles = 3 * kSelectionPollPeriod;

struct ManyFiles {
  ScoredState state;
  std::shared_ptr<const PathRoleWeights> roles;  // none: every path weighs 1
  ChangedFileTiers tiers;
  FlatFragmentIdMap<double> mass;

  ManyFiles() {
    for (size_t i = 0; i < kFiles; ++i) {
      const std::string path = "/r/m" + std::to_string(i) + ".py";
      state.change_set.changed_files.push_back(path);
      state.changes.push_back({path.substr(3), ChangeClass::Content, kReasonMultiLineHunks});
      state.fragments.push_back(make_fragment(path, 1, 2, 5));
      state.core_set.insert(state.fragments.back().id);
      state.scored.scores[state.fragments.back().id] = 1.0;
    }
    state.scored.candidates = state.fragments;
  }
};

enum class Stop { Never, BeforeTheSelection, DuringTheSelection };

// The count a pass makes under a run that stops as `stop` says.
size_t counted(Stop stop, const std::function<size_t()>& pass) {
  auto token = std::make_shared<CancelFlag>();
  RunPtr run;
  {
    CancelTokenScope scope(token);
    run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  }
  CurrentRunGuard installed(run);
  if (stop == Stop::BeforeTheSelection) token->cancel();
  const SelectionStart started;
  if (stop == Stop::DuringTheSelection) token->cancel();
  return pass();
}

struct PassCase {
  const char* name;
  std::function<size_t(const ManyFiles&)> pass;
};

const PassCase kPasses[] = {
    {"tiers of the changed files", [](const ManyFiles& m) { return changed_file_tiers(m.state).size(); }},
    {"interval selection",
     [](const ManyFiles& m) {
       const IntervalInputs in{m.state.fragments, m.state.core_set, m.state.scored.scores, m.state.needs, 0.0,
                               1000000000,        m.roles,          nullptr,               nullptr,        nullptr,
                               &m.tiers,          &m.mass};
       return select_intervals(in).fragments.size();
     }},
    {"score lookups", [](const ManyFiles& m) { return ScoreIndex(m.state.scored.scores, selection_should_stop_at).size(); }},
    {"boltzmann selection",
     [](const ManyFiles& m) {
       const BoltzmannPool pool(m.state.fragments, m.state.core_set, m.state.scored.scores);
       return pool.select(1000000000, calibrate_boltzmann_lambda(pool, 1000000000)).fragments.size();
     }},
    {"fragment selection",
     [](const ManyFiles& m) {
       auto selected = select_fragments(m.state, 1000000000, std::nullopt, m.tiers);
       return selected ? selected->fragments.size() : 0;
     }},
};

}  // namespace

TEST(SelectionStop, PassesEndWithinAPollPeriodOfAStopOnTheirWay) {
  const ManyFiles many;
  for (const PassCase& c : kPasses) {
    SCOPED_TRACE(c.name);
    auto run = [&](Stop stop) { return counted(stop, [&] { return c.pass(many); }); };
    EXPECT_EQ(run(Stop::Never), kFiles);
    EXPECT_EQ(run(Stop::BeforeTheSelection), kFiles);
    EXPECT_LT(run(Stop::DuringTheSelection), kSelectionPollPeriod);
  }
}
