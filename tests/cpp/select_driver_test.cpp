// The selection driver on hand-made scored states: tau, path roles, the
// Boltzmann calibration, the coherence and rescue passes, the run's deadline
// and the inconsistent-graph error.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "graph/fragment_graph_internal.h"
#include "interval/boltzmann_internal.h"
#include "parsers/fragment_make.h"
#include "postpass/rescue_internal.h"
#include "select/path_roles_internal.h"
#include "select/select_fragments_internal.h"
#include "select_test_support.h"
#include "core_test_env.h"
#include "interval/boltzmann.h"
#include "postpass/coherence.h"
#include "postpass/rescue.h"
#include "resource/run_state.h"
#include "select/path_roles.h"
#include "select/select_fragments.h"

namespace quorvel {
namespace {

using testing_env::ScopedEnv;

using select_test::make_fragment;

using Names = std::vector<std::string>;
Names ids_of(const std::vector<Fragment>& fs) {
  Names out;
  for (const Fragment& f : fs)
    out.push_back(std::string(f.path()) + ":" + std::to_string(f.start_line()) + "-" + std::to_string(f.end_line()));
  return out;
}

uint64_t tokens_of(const std::vector<Fragment>& fs) {
  uint64_t n = 0;
  for (const Fragment& f : fs) n += f.token_count;
  return n;
}

std::shared_ptr<const NodeTable> node_table(const std::vector<FragmentId>& nodes) {
  auto table = std::make_shared<NodeTable>();
  table->nodes = nodes;
  for (uint32_t i = 0; i < nodes.size(); ++i) table->index[nodes[i]] = i;
  return table;
}

// A graph over `nodes` with the given (source, target, category) edges.
FragmentGraph make_graph(const std::vector<FragmentId>& nodes,
                         std::vector<std::tuple<uint32_t, uint32_t, EdgeCategory>> edges) {
  FragmentGraph g;
  g.node_table = node_table(nodes);
  std::sort(edges.begin(), edges.end());
  std::vector<CsrEntry> entries;
  for (const auto& [s, t, c] : edges) {
    g.edge_keys.push_back({s, t, c});
    entries.push_back({s, t, 1.0});
  }
  g.adjacency = CsrPair{csr_from_entries(entries, g.node_table), CsrAdjacency{}};
  g.ready = true;
  return g;
}

// ---- Tau and path roles ----

TEST(SelectDriver, TauDefaultsAndGate) {
  ScoredState state;
  auto r = select_fragments(state, 100, std::nullopt, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tau, 0.12);
  EXPECT_FALSE(r->gated);
  state.scored.file_admission.emplace();
  r = select_fragments(state, 100, std::nullopt, {});
  EXPECT_EQ(r->tau, 0.05);
  EXPECT_TRUE(r->gated);
  r = select_fragments(state, 100, 0.0, {});
  EXPECT_EQ(r->tau, 0.0);
  EXPECT_TRUE(r->fragments.empty());
}

TEST(SelectDriver, PathRoleWeights) {
  const std::pair<const char*, double> cases[] = {
      {"src/generated/a.rs", 0.1},
      {"gen/x.go", 0.1},
      {"/work/Generated/x.py", 0.1},
      {"docs/guide.md", 0.15},
      {"tools/example_client.py", 0.15},
      {"examples/x/main.go", 0.15},
      {"/home/u/docs/project/src/a.py", 0.15},
      {"src/my_demo.py", 0.15},
      {"src/Sample_Data.json", 0.15},
      {"src/examples.py", 1.0},
      {"src/regenerate.rs", 1.0},
      {"src/demo.py", 1.0},
      {".gen", 1.0},
  };
  for (const auto& [path, weight] : cases) EXPECT_EQ(path_role_weight(path), weight) << path;
  EXPECT_EQ(lowercase_path_components("/A/./B.py"), (std::unordered_set<std::string>{"/", "a", "b.py"}));
  EXPECT_EQ(lowercase_path_components("../x"), (std::unordered_set<std::string>{"..", "x"}));
}

TEST(SelectDriver, TraceSecondsInPlainDecimal) {
  EXPECT_EQ(format_trace_seconds(0.0123), "0.0123");
  EXPECT_EQ(format_trace_seconds(1e-7), "0.0000001");
  EXPECT_EQ(format_trace_seconds(12.5), "12.5");
  EXPECT_EQ(format_trace_seconds(0.0), "0");
  EXPECT_EQ(format_trace_seconds(-1.0), "0");
}

// ---- Boltzmann objective ----

TEST(SelectDriver, BoltzmannCalibrationBrackets) {
  // target = 100 - max(0.05 x 100, 1) = 95.
  std::vector<Fragment> few = {make_fragment("a.py", 1, 2, 40), make_fragment("b.py", 1, 2, 40)};
  const ScoreMap few_scores = {{few[0].id, 1.0}, {few[1].id, 0.5}};
  EXPECT_EQ(calibrate_boltzmann_lambda(BoltzmannPool(few, {}, few_scores), 100), 1e-6);

  std::vector<Fragment> one = {make_fragment("a.py", 1, 2, 96)};
  const ScoreMap one_score = {{one[0].id, 1.0}};
  EXPECT_EQ(calibrate_boltzmann_lambda(BoltzmannPool(one, {}, one_score), 100), 1.0);

  // In between: at lambda 1 every key underflows (more than 745 tokens), so
  // the bisection runs and keeps the largest lambda that reaches the target.
  std::vector<Fragment> many;
  ScoreMap scores;
  for (uint32_t i = 0; i < 30; ++i) {
    many.push_back(make_fragment("f" + std::to_string(i) + ".py", 1, 2, 800 + (i * 370) % 1200));
    scores[many.back().id] = 0.2 + 0.03 * i;
  }
  const uint32_t budget = 30000;
  const double target = budget - 0.05 * budget;
  ASSERT_GE(boltzmann_tokens_used(many, {}, scores, budget, 1e-6), target);
  ASSERT_EQ(boltzmann_tokens_used(many, {}, scores, budget, 1.0), 0u);
  const double lambda = calibrate_boltzmann_lambda(BoltzmannPool(many, {}, scores), budget);
  EXPECT_GT(lambda, 1e-6);
  EXPECT_LT(lambda, 1.0);
  EXPECT_GE(boltzmann_tokens_used(many, {}, scores, budget, lambda), target);
}

TEST(SelectDriver, BoltzmannObjectiveSelection) {
  ScoredState state;
  state.scoring_params.boltzmann_objective = true;
  state.scored.candidates = {make_fragment("core.py", 1, 9, 30), make_fragment("a.py", 1, 2, 40),
                             make_fragment("b.py", 1, 2, 40), make_fragment("c.py", 1, 2, 50)};
  state.fragments = state.scored.candidates;
  state.core_set = {state.scored.candidates[0].id};
  state.scored.scores = {{state.scored.candidates[1].id, 0.9}, {state.scored.candidates[2].id, 0.8},
                         {state.scored.candidates[3].id, 0.7}};
  ScopedEnv rescue("QUORVEL_OP_RESCUE_BUDGET_FRACTION", "0");
  auto r = select_fragments(state, 100, 0.3, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids_of(r->fragments), (Names{"core.py:1-9", "a.py:1-2"}));
  EXPECT_EQ(r->greedy_iters, 2u);
  EXPECT_EQ(r->stopping_certificate, 0.0);
  EXPECT_TRUE(r->substitute_ids.empty());
  EXPECT_EQ(r->tau, 0.3);
}

// ---- Coherence ----

struct CoherenceCase {
  ScorerOutcome scored;
  Fragment s = make_fragment("s.py", 1, 10, 10, FragmentKind::Function, "caller");
  Fragment t1 = make_fragment("t.py", 1, 10, 10, FragmentKind::Function, "Helper");
  Fragment t2 = make_fragment("u.py", 1, 10, 10, FragmentKind::Function, "Other");
  Fragment t3 = make_fragment("v.py", 1, 10, 10, FragmentKind::Function, "Done");
  Fragment hsig = make_fragment("h.py", 1, 1, 5, FragmentKind::FunctionSignature, "helper");
  Fragment hdef = make_fragment("h.py", 1, 20, 20, FragmentKind::Function, "HELPER");
  Fragment other = make_fragment("o.py", 1, 20, 20, FragmentKind::Function, "other");

  CoherenceCase() {
    scored.candidates = {s, hsig, hdef, t1, t2, t3, other};
    scored.graph = make_graph({s.id, t1.id, t2.id, t3.id},
                              {{0, 1, EdgeCategory::Semantic}, {0, 2, EdgeCategory::Structural},
                               {0, 3, EdgeCategory::Semantic}, {1, 0, EdgeCategory::Semantic}});
  }
};

TEST(SelectCoherence, SemanticNeighboursNameTheDefinitionsAdded) {
  CoherenceCase c;
  std::vector<Fragment> selection = {c.s, c.t3};
  ASSERT_TRUE(coherence_pass(selection, c.scored, 1000, nullptr).ok());
  // t1 (semantic) names "helper": the first non-signature fragment of that
  // label in the scorer's order; t2 is only structural; t3 is selected.
  EXPECT_EQ(ids_of(selection), (Names{"s.py:1-10", "v.py:1-10", "h.py:1-20"}));
}

TEST(SelectCoherence, BudgetAdmissionAndEmptySelection) {
  CoherenceCase c;
  std::vector<Fragment> selection = {c.s, c.t3};
  ASSERT_TRUE(coherence_pass(selection, c.scored, 39, nullptr).ok());
  EXPECT_EQ(selection.size(), 2u);  // 20 tokens do not fit the 19 left

  const ArenaTextSet admitted = {"t.py"};
  ASSERT_TRUE(coherence_pass(selection, c.scored, 1000, &admitted).ok());
  EXPECT_EQ(selection.size(), 2u);  // h.py is neither selected nor admitted
  const ArenaTextSet admitted_h = {"h.py"};
  ASSERT_TRUE(coherence_pass(selection, c.scored, 1000, &admitted_h).ok());
  EXPECT_EQ(ids_of(selection), (Names{"s.py:1-10", "v.py:1-10", "h.py:1-20"}));

  selection.clear();
  ASSERT_TRUE(coherence_pass(selection, c.scored, 1000, nullptr).ok());
  EXPECT_TRUE(selection.empty());

  // Without a forward adjacency the pass adds nothing.
  c.scored.graph.adjacency.reset();
  selection = {c.s};
  ASSERT_TRUE(coherence_pass(selection, c.scored, 1000, nullptr).ok());
  EXPECT_EQ(selection.size(), 1u);
}

TEST(SelectCoherence, SignatureWhenTheLabelHasNothingElse) {
  CoherenceCase c;
  c.scored.candidates = {c.s, c.hsig, c.t1};
  std::vector<Fragment> selection = {c.s};
  ASSERT_TRUE(coherence_pass(selection, c.scored, 1000, nullptr).ok());
  // "helper" names t1 itself (not selected) after the signature; t1 is the
  // first non-signature fragment of the label.
  EXPECT_EQ(ids_of(selection), (Names{"s.py:1-10", "t.py:1-10"}));
  c.scored.candidates = {c.s, c.hsig};
  selection = {c.s};
  ASSERT_TRUE(coherence_pass(selection, c.scored, 1000, nullptr).ok());
  EXPECT_EQ(ids_of(selection), Names{"s.py:1-10"});  // t1 has no candidate fragment: no label
}

TEST(SelectCoherence, InconsistentGraphIsAnErrorNotACrash) {
  for (int variant = 0; variant < 3; ++variant) {
    CoherenceCase c;
    FragmentGraph& g = c.scored.graph;
    if (variant == 0) {  // a row beyond the offsets
      auto table = std::make_shared<NodeTable>(*g.node_table);
      table->index[c.s.id] = 7;
      g.node_table = table;
    }
    if (variant == 1) g.adjacency->forward.targets[0] = 99;      // a target beyond the nodes
    if (variant == 2) g.adjacency->forward.offsets[1] = 1000;  // a row beyond the targets
    std::vector<Fragment> selection = {c.s};
    const Result<void> r = coherence_pass(selection, c.scored, 1000, nullptr);
    ASSERT_FALSE(r.ok()) << variant;
    EXPECT_TRUE(r.error().message().starts_with("internal error in selection")) << r.error().message();
    EXPECT_EQ(selection.size(), 1u);

    ScoredState state;
    state.scored = c.scored;
    state.core_set = {c.s.id};
    state.fragments = state.scored.candidates;
    const auto whole = select_fragments(state, 1000, std::nullopt, {});
    EXPECT_FALSE(whole.ok()) << variant;
  }
}

// ---- Rescue ----

TEST(SelectRescue, ThresholdIndexFromThePercentile) {
  const std::pair<size_t, size_t> cases[] = {{1, 0}, {2, 0}, {5, 0}, {10, 1}, {20, 3}};
  for (const auto& [k, idx] : cases) {
    std::vector<double> scores;
    for (size_t i = 1; i <= k; ++i) scores.push_back(static_cast<double>(i));
    EXPECT_EQ(rescue_threshold(scores, 0.8), static_cast<double>(k - idx)) << k;
  }
  EXPECT_EQ(rescue_threshold({}, 0.8), std::nullopt);
  EXPECT_EQ(rescue_threshold({3.0, 1.0, 2.0}, 0.0), 1.0);
  EXPECT_EQ(rescue_threshold({3.0, 1.0, 2.0}, 1.0), 3.0);
}

struct RescueCase {
  Fragment core = make_fragment("c.py", 1, 10, 100);
  Fragment core_sibling = make_fragment("c.py", 20, 30, 10);
  Fragment x1 = make_fragment("x.py", 1, 10, 30);
  Fragment x2 = make_fragment("x.py", 20, 30, 10);
  Fragment y1 = make_fragment("y.py", 1, 10, 30);
  Fragment z_sig = make_fragment("z.py", 5, 5, 10, FragmentKind::FunctionSignature);
  Fragment z_def = make_fragment("z.py", 5, 40, 100);
  std::vector<Fragment> run = {core, core_sibling, x1, x2, y1, z_sig, z_def};
  CoreSet core_set = {core.id};
  ScoreMap scores = {{core_sibling.id, 5.0}, {x1.id, 0.9},   {x2.id, 0.8},
                     {y1.id, 0.85},          {z_sig.id, 0.1}, {z_def.id, 0.95}};
};

TEST(SelectRescue, OneHighScoringFragmentPerUnrepresentedFile) {
  ScopedEnv pct("QUORVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", "0");
  RescueCase c;
  std::vector<Fragment> selection = {c.core};
  // Budget 1000: rescue budget 50. The signature inherits its definition's
  // 0.95; y.py's 30 tokens no longer fit after x.py's; x.py gets one fragment;
  // c.py holds a core fragment.
  rescue_pass(selection, c.run, c.core_set, c.scores, 1000, nullptr);
  EXPECT_EQ(ids_of(selection), (Names{"c.py:1-10", "z.py:5-5", "x.py:1-10"}));

  selection = {c.core};
  rescue_pass(selection, c.run, c.core_set, c.scores, 0, nullptr);
  EXPECT_EQ(selection.size(), 1u);
}

TEST(SelectRescue, DefaultPercentileAndAdmission) {
  RescueCase c;
  // Six positive non-core scores: the threshold is the second highest
  // (0.95); only the signature reaches it, through its definition's score.
  std::vector<Fragment> selection = {c.core};
  rescue_pass(selection, c.run, c.core_set, c.scores, 1000, nullptr);
  EXPECT_EQ(ids_of(selection), (Names{"c.py:1-10", "z.py:5-5"}));

  ScopedEnv pct("QUORVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", "0");
  const ArenaTextSet admitted = {"y.py"};
  // Only core files selected: the admission set does not restrict.
  selection = {c.core};
  rescue_pass(selection, c.run, c.core_set, c.scores, 1000, &admitted);
  EXPECT_EQ(ids_of(selection), (Names{"c.py:1-10", "z.py:5-5", "x.py:1-10"}));
  // A selected fragment outside the core files: only admitted files.
  selection = {c.core, make_fragment("w.py", 1, 2, 1)};
  rescue_pass(selection, c.run, c.core_set, c.scores, 1000, &admitted);
  EXPECT_EQ(ids_of(selection), (Names{"c.py:1-10", "w.py:1-2", "y.py:1-10"}));
}

// ---- The whole driver ----

TEST(SelectDriver, PassesInOrderWithinTheBudget) {
  ScoredState state;
  const Fragment core = make_fragment("/r/src/core.py", 1, 10, 50, FragmentKind::Function, "run", {"run", "helper"});
  const Fragment helper = make_fragment("/r/src/util.py", 1, 10, 30, FragmentKind::Function, "helper", {"helper"});
  const Fragment far = make_fragment("/r/lib/far.py", 1, 10, 20, FragmentKind::Function, "far", {"far"});
  state.scored.candidates = {core, helper, far};
  state.fragments = state.scored.candidates;
  state.core_set = {core.id};
  state.scored.scores = {{helper.id, 0.5}, {far.id, 0.9}};
  state.needs = {Need{"definition", "helper", nullptr, 1.0}};
  state.scored.graph = make_graph({core.id, helper.id, far.id}, {{0, 2, EdgeCategory::Semantic}});
  ScopedEnv pct("QUORVEL_OP_RESCUE_MIN_SCORE_PERCENTILE", "0");
  ScopedEnv frac("QUORVEL_OP_RESCUE_BUDGET_FRACTION", "1");
  const auto r = select_fragments(state, 1000, 0.05, {});
  ASSERT_TRUE(r.ok());
  // Greedy: the core fragment, then the helper that meets the need; the
  // coherence pass adds far.py (named by a semantic neighbour).
  EXPECT_EQ(ids_of(r->fragments), (Names{"/r/src/core.py:1-10", "/r/src/util.py:1-10", "/r/lib/far.py:1-10"}));
  EXPECT_LE(tokens_of(r->fragments), 1000u);
  EXPECT_GE(r->greedy_iters, 1u);

  // A small budget is never exceeded.
  for (uint32_t budget : {0u, 1u, 49u, 50u, 79u, 80u, 99u, 100u}) {
    const auto small = select_fragments(state, budget, std::nullopt, {});
    ASSERT_TRUE(small.ok());
    EXPECT_LE(tokens_of(small->fragments), budget) << budget;
  }
}

TEST(SelectDriver, AnExpiredRunStopsOnlyTheFillPass) {
  ScoredState state;
  const Fragment core = make_fragment("a.py", 1, 10, 50, FragmentKind::Function, "run", {"run"});
  const Fragment beta = make_fragment("b.py", 1, 10, 30, FragmentKind::Function, "beta", {"beta"});
  const Fragment gamma = make_fragment("c.py", 1, 10, 30, FragmentKind::Function, "gamma", {"gamma"});
  state.scored.candidates = {core, beta, gamma};
  state.fragments = state.scored.candidates;
  state.core_set = {core.id};
  ScopedEnv frac("QUORVEL_OP_RESCUE_BUDGET_FRACTION", "0");

  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 0;
  const RunPtr run = RunState::create(limits, RunState::kNoBudget);
  {
    CurrentRunGuard guard(run);
    const auto r = select_fragments(state, 1000, 0.0, {});
    ASSERT_TRUE(r.ok());
    // The fill pass stops at once; the single-fragment alternative still adds one.
    EXPECT_EQ(r->fragments.size(), 2u);
    EXPECT_EQ(r->fragments[0].id, core.id);
  }
  EXPECT_TRUE(run->has_reason(LimitReason::Deadline));
  const auto r = select_fragments(state, 1000, 0.0, {});
  EXPECT_EQ(ids_of(r->fragments), (Names{"a.py:1-10", "b.py:1-10", "c.py:1-10"}));
}

// Path roles are judged under the work-tree root: a repository-relative
// fragment path is joined onto the state's root first, so a repository that
// lives in a "docs" directory weighs its relative paths like its joined ones.
TEST(SelectDriver, PathRolesUnderTheRoot) {
  auto pick = [](const std::string& root) {
    ScoredState state;
    state.root = root;
    Fragment core = make_fragment("core.py", 1, 5, 10, FragmentKind::Function, "entry");
    Fragment near = make_fragment("a.py", 1, 5, 40, FragmentKind::Function, "helper");
    Fragment far = make_fragment("/elsewhere/b.py", 1, 5, 40, FragmentKind::Function, "helper");
    state.scored.candidates = {core, near, far};
    state.fragments = state.scored.candidates;
    state.core_set = {core.id};
    state.scored.scores = {{near.id, 0.51}, {far.id, 0.5}};
    state.needs = {{"impact", "helper", nullptr, 1.0}};
    ScopedEnv rescue("QUORVEL_OP_RESCUE_BUDGET_FRACTION", "0");
    auto r = select_fragments(state, 55, 0.0, {});
    EXPECT_TRUE(r.ok());
    return ids_of(r->fragments);
  };
  EXPECT_EQ(pick("/r/src"), (Names{"core.py:1-5", "a.py:1-5"}));
  EXPECT_EQ(pick("/r/docs"), (Names{"core.py:1-5", "/elsewhere/b.py:1-5"}));
}

}  // namespace
}  // namespace quorvel
