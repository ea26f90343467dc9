// The budget trim with the early-stopping tests against the first trim, kept
// here as the oracle: the whole report rendered and counted after every
// step. On random reports and budgets both must leave the same report, for
// the markdown, the compact markdown and the JSON document.
#include <gtest/gtest.h>

#include <random>

#include "impact/markdown.h"
#include "impact/markdown_internal.h"
#include "impact/report.h"
#include "impact/report_internal.h"

namespace quorvel {
namespace {

// The oracle: the measure of the whole rendering after every step.
void oracle_trim(ImpactReport& r, uint32_t budget, uint32_t (*measure)(const ImpactReport&)) {
  trim_impact_to_budget(r, budget, ImpactBudgetTest([&](const ImpactReport& report, uint32_t limit) {
                          return measure(report) > limit;
                        }));
}

ImpactReport random_report(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto path = [&](const char* stem) {
    return std::string(pick(2) ? "src/" : "lib/pkg/") + stem + std::to_string(pick(12)) + (pick(3) ? ".py" : ".ts");
  };
  ImpactReport r;
  r.name = "repo";
  if (pick(4) == 0) r.symbol = "helper";
  if (pick(3) == 0) r.range = "HEAD~3..HEAD";
  r.tests_known = pick(2);
  for (int i = 0, n = pick(32); i < n; ++i) r.changed_files.push_back(path("changed"));
  for (int i = 0, n = pick(4) ? 0 : pick(32); i < n; ++i) r.untracked_files.push_back(path("new"));
  for (int i = 0, n = pick(3) ? 0 : pick(12); i < n; ++i) r.layout_only.push_back(path("moved") + "::f");
  for (int i = 0, n = pick(3) ? 0 : pick(10); i < n; ++i)
    r.unanalysed_files.push_back({path("broken"), pick(2) ? std::optional<std::string>("python") : std::nullopt,
                                  pick(2) ? "parse_partial" : "no_grammar", {static_cast<uint32_t>(1 + pick(90))}});
  for (int i = 0, n = pick(3) ? 0 : pick(5); i < n; ++i)
    r.contracts.push_back({path("api"), pick(2) ? std::optional<std::string>("Handler") : std::nullopt, "public_api"});
  for (int i = 0, n = pick(3) ? 0 : pick(5); i < n; ++i)
    r.stale_references.push_back({path("doc"), static_cast<uint32_t>(1 + pick(300)), path("old"), "deleted"});
  if (pick(5) == 0) r.lockfile_changes.push_back("package-lock.json");
  if (pick(6) == 0) r.limits.push_back(LimitReason::Deadline);
  if (pick(5) == 0) r.truncated = static_cast<uint64_t>(pick(1200));  // an earlier trim's count
  const char* evidence[] = {"resolved", "name", "candidate"};
  for (int d = 0, defs = pick(5); d < defs; ++d) {
    ChangedDefinition def;
    def.path = path("mod");
    def.symbol = "func_" + std::to_string(d);
    def.lines = std::to_string(1 + d * 10) + "-" + std::to_string(9 + d * 10);
    def.kind = "function";
    def.commits = static_cast<uint64_t>(pick(4));
    if (pick(6) == 0) def.unresolved = "dynamic dispatch";
    if (pick(6) == 0) def.compatible_callers = static_cast<uint64_t>(1 + pick(3));
    def.untested = pick(2);
    // Many callers in a few files (so lines fold into "and N more") or in many.
    const int files = 1 + pick(pick(2) ? 4 : 100);
    for (int c = 0, callers = pick(4) == 0 ? 0 : pick(pick(3) ? 12 : 150); c < callers; ++c) {
      ImpactCaller caller;
      caller.path = "app/user" + std::to_string(pick(files)) + ".py";
      if (pick(3)) caller.symbol = "use_" + std::to_string(c);
      caller.lines = std::to_string(3 + c) + "-" + std::to_string(9 + c);
      caller.weight = pick(5) == 0 ? 0.5 : 1.0 - c * 0.001 - pick(100) * 1e-5;
      caller.evidence = evidence[pick(3)];
      if (caller.evidence == "candidate") caller.reason = pick(2) ? "ambiguous_module" : "import_unresolved";
      if (pick(4) == 0) caller.tested_by = "tests/test_user.py::test_" + std::to_string(c);
      if (pick(8) == 0) caller.registered_by = "app.route";
      caller.file_tested = pick(2);
      caller.sites = {static_cast<uint32_t>(4 + c)};
      def.callers.push_back(caller);
    }
    // The analysis lists callers strongest first.
    std::stable_sort(def.callers.begin(), def.callers.end(),
                     [](const ImpactCaller& a, const ImpactCaller& b) { return a.weight > b.weight; });
    r.changed.push_back(def);
  }
  r.empty = impact_report_is_empty(r);
  return r;
}

TEST(ImpactTrimEquivalence, EarlyStoppingTestsLeaveTheOraclesReport) {
  struct Measure {
    const char* name;
    uint32_t (*count)(const ImpactReport&);
    bool (*exceeds)(const ImpactReport&, uint32_t);
    std::string (*render)(const ImpactReport&);
  };
  const Measure measures[] = {
      {"markdown", impact_markdown_token_count, impact_markdown_exceeds,
       [](const ImpactReport& r) { return render_impact_markdown(r, false); }},
      {"compact", compact_impact_markdown_token_count, compact_impact_markdown_exceeds,
       [](const ImpactReport& r) { return render_impact_markdown(r, true); }},
      {"json", impact_json_token_count, impact_json_exceeds,
       [](const ImpactReport& r) { return write_impact_json(r); }},
  };
  std::mt19937 rng(4242);
  size_t trimmed = 0;
  for (int round = 0; round < 60; ++round) {
    const ImpactReport report = random_report(rng);
    for (const Measure& m : measures) {
      const uint32_t full = m.count(report);
      // No room, a little, most of it, exactly all and more than all.
      for (uint32_t budget : {0u, full / 8, full / 2, full - full / 10, full, full + 1}) {
        ImpactReport ours = report, oracle = report;
        trim_impact_to_budget(ours, budget, m.exceeds);
        oracle_trim(oracle, budget, m.count);
        const std::string what = std::string(m.name) + ", round " + std::to_string(round) + ", budget " +
                                 std::to_string(budget) + " of " + std::to_string(full);
        ASSERT_EQ(m.render(ours), m.render(oracle)) << what;
        // Counters that only the markdown of a later trim shows.
        EXPECT_EQ(write_impact_json(ours), write_impact_json(oracle)) << what;
        EXPECT_EQ(ours.candidates_dropped, oracle.candidates_dropped) << what;
        EXPECT_EQ(ours.definitions_dropped, oracle.definitions_dropped) << what;
        EXPECT_EQ(ours.untested_callers_dropped, oracle.untested_callers_dropped) << what;
        EXPECT_EQ(ours.untracked_files_omitted, oracle.untracked_files_omitted) << what;
        trimmed += oracle.truncated > report.truncated;
      }
    }
  }
  EXPECT_GT(trimmed, 100u);  // the budgets do make the trims drop callers
}

TEST(ImpactTrimEquivalence, JsonTrimThatSkipsUnreadStepsLeavesTheOraclesReport) {
  // Reports of many definitions, most without callers, as a run stopped by
  // its deadline leaves them: the trim drops them one by one from the end.
  // The trim that tests after every step (itself checked against the full
  // measure above) is the oracle here.
  std::mt19937 rng(977);
  for (int round = 0; round < 24; ++round) {
    ImpactReport report = random_report(rng);
    std::vector<ChangedDefinition> many;
    for (int copy = 0, copies = 1 + static_cast<int>(rng() % 24); copy < copies; ++copy) {
      for (ChangedDefinition d : report.changed) {
        d.lines = std::to_string(copy) + "-" + d.lines;
        d.callers.resize(std::min<size_t>(d.callers.size(), rng() % 4));
        many.push_back(std::move(d));
      }
      ChangedDefinition bare;
      bare.path = "app/m" + std::to_string(copy) + ".py";
      bare.symbol = "f" + std::to_string(copy);
      bare.lines = "1-3";
      bare.kind = "function";
      many.push_back(bare);
    }
    report.changed = std::move(many);
    const uint32_t full = impact_json_token_count(report);
    for (uint32_t budget : {0u, full / 8, full / 2}) {
      ImpactReport ours = report, oracle = report;
      trim_impact_json_to_budget(ours, budget);
      trim_impact_to_budget(oracle, budget, impact_json_exceeds);
      const std::string what = "round " + std::to_string(round) + ", budget " + std::to_string(budget);
      ASSERT_EQ(write_impact_json(ours), write_impact_json(oracle)) << what;
      EXPECT_EQ(render_impact_markdown(ours, false), render_impact_markdown(oracle, false)) << what;
      EXPECT_EQ(ours.candidates_dropped, oracle.candidates_dropped) << what;
      EXPECT_EQ(ours.definitions_dropped, oracle.definitions_dropped) << what;
      EXPECT_EQ(ours.untested_callers_dropped, oracle.untested_callers_dropped) << what;
      EXPECT_EQ(ours.untracked_files_omitted, oracle.untracked_files_omitted) << what;
    }
  }
}

}  // namespace
}  // namespace quorvel
