// The analysis run (empty road, candidate cap, header tokens), the symbol
// road (query parsing, finding definitions, the candidate cap and the
// not-found message) and the empty context, on repositories made here.
#include <gtest/gtest.h>

#include <optional>

#include "core_test_env.h"
#include "git/git_error.h"
#include "git_test_repo.h"
#include "interval/interval_common.h"
#include "pipeline/analysis.h"
#include "pipeline/select_render.h"
#include "pipeline/selection_stage.h"
#include "render/context_json.h"
#include "pipeline/symbol_road.h"
#include "pipeline/symbol_road_internal.h"
#include "types/symbol_query_error.h"

using namespace quorvel;
using quorvel::git_testing::TestRepo;
using quorvel::testing_env::ScopedEnv;

namespace {

const SymbolQueryError* symbol_error(const Error& e) { return e.payload_as<SymbolQueryError>(); }

Result<ChangeOutcome> find_symbol(const TestRepo& repo, std::string_view query, RunState& run) {
  return synthesize_symbol_change(repo.root(), {}, query, run, std::chrono::steady_clock::now());
}

}  // namespace

TEST(PipelineSymbol, QueryParsing) {
  struct Case {
    std::string query;
    std::optional<std::string> prefix;
    std::vector<std::string> segments;
  };
  for (const Case& c : std::vector<Case>{{"src/a.py:Owner.name", "src/a.py", {"Owner", "name"}},
                                         {"Owner::name", std::nullopt, {"Owner", "name"}},
                                         {"my-func", std::nullopt, {"my-func"}},
                                         {"$el._x9", std::nullopt, {"$el", "_x9"}},
                                         {"Größe", std::nullopt, {"Größe"}}}) {
    auto q = parse_symbol_query(c.query);
    ASSERT_TRUE(q.ok()) << c.query;
    EXPECT_EQ(q->path_prefix, c.prefix) << c.query;
    EXPECT_EQ(q->segments, c.segments) << c.query;
  }
  EXPECT_EQ(parse_symbol_query("a.py:Owner.name")->qualified_name(), "Owner.name");
  for (const char* bad : {":name", "path:", "a..b", "1abc", "a b", "x.", "a\"b"}) {
    auto q = parse_symbol_query(bad);
    ASSERT_FALSE(q.ok()) << bad;
    ASSERT_NE(symbol_error(q.error()), nullptr);
    EXPECT_TRUE(symbol_error(q.error())->is_malformed());
  }
  EXPECT_EQ(parse_symbol_query("a\"b\n").error().message(),
            "--symbol takes NAME, PATH:NAME or a qualified Owner.NAME, got \"a\\\"b\\n\"");
}

TEST(PipelineSymbol, FindsDefinitionsByNameOwnerAndPath) {
  TestRepo repo;
  repo.write("pkg/shapes.py",
             "class Circle:\n    def area(self):\n        return 3.14\n\n\nclass Square:\n    def area(self):\n"
             "        return 1.0\n");
  repo.write("pkg/ext.kt", "package pkg\n\nfun String.shout(): String {\n    return uppercase()\n}\n");
  repo.write("pkg/use.py", "from pkg.shapes import Circle\nprint(Circle().area())\n");
  repo.write("pkg/Nest.java", "class Outer {\n  static class Inner {\n    int size = 1;\n  }\n}\n");
  repo.commit("one");
  auto run = RunState::create(ResourceLimits::from_env(60), 60);

  auto owned = find_symbol(repo, "Square.area", *run);
  ASSERT_TRUE(owned.ok()) << owned.error().message();
  ChangeSet& cs = *std::get<std::unique_ptr<ChangeSet>>(*owned);
  ASSERT_EQ(cs.hunks.size(), 1u);
  EXPECT_EQ(cs.hunks[0].new_start, 7u);
  EXPECT_EQ(cs.hunks[0].new_count, 2u);
  EXPECT_EQ(cs.changed_files, std::vector<std::string>{repo.path("pkg/shapes.py")});
  EXPECT_EQ(cs.diff_text,
            "diff --git a/pkg/shapes.py b/pkg/shapes.py\n--- a/pkg/shapes.py\n+++ b/pkg/shapes.py\n"
            "@@ -7,2 +7,2 @@\n+    def area(self):\n+        return 1.0\n");

  auto both = find_symbol(repo, "pkg/shapes.py:area", *run);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(std::get<std::unique_ptr<ChangeSet>>(*both)->hunks.size(), 2u);

  auto nested = find_symbol(repo, "Outer.Inner", *run);  // a class owned by the class around it
  ASSERT_TRUE(nested.ok()) << nested.error().message();
  ASSERT_EQ(std::get<std::unique_ptr<ChangeSet>>(*nested)->hunks.size(), 1u);
  EXPECT_EQ(std::get<std::unique_ptr<ChangeSet>>(*nested)->hunks[0].new_start, 2u);

  auto extension = find_symbol(repo, "String.shout", *run);
  ASSERT_TRUE(extension.ok()) << extension.error().message();

  auto missing = find_symbol(repo, "Triangle.area", *run);
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(symbol_error(missing.error()), nullptr);
  EXPECT_FALSE(symbol_error(missing.error())->is_malformed());
  EXPECT_EQ(missing.error().message(), "no definition of Triangle.area found");
  EXPECT_EQ(find_symbol(repo, "nowhere:area", *run).error().message(), "no definition of area found in nowhere");

  auto climbing = find_symbol(repo, "../x:area", *run);
  ASSERT_FALSE(climbing.ok());
  EXPECT_NE(climbing.error().payload_as<GitError>(), nullptr);
}

TEST(PipelineSymbol, CandidateCapPrefersDefiningFiles) {
  TestRepo repo;
  for (int i = 0; i < 300; ++i) repo.write("m/f" + std::to_string(100 + i) + ".py", "x = widget\n");
  repo.commit("many");
  auto run = RunState::create(ResourceLimits::from_env(60), 60);
  auto r = find_symbol(repo, "widget", *run);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no definition of widget found (searched 256 of the 300 files naming it)");
  EXPECT_TRUE(run->has_reason(LimitReason::CandidateLimit));
  EXPECT_NE(definition_pattern("a$b").find("a\\$b"), std::string::npos);
}

TEST(PipelineAnalysis, EmptyRoadAndHeaderTokens) {
  TestRepo repo;
  repo.write("yarn.lock", "a@1\n");
  repo.write("a.py", "x = 1\n");
  repo.commit("one");
  repo.write("yarn.lock", "a@2\n");
  repo.must({"mv", "a.py", "b.py"});
  repo.commit("two");
  auto state = compute_scored_state_core(repo.root(), ChangeSource::of_range("HEAD~1..HEAD"), {}, 0.3,
                                         ScoringMode::Bm25, 60, false);
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_TRUE(state->fragments.empty());
  EXPECT_EQ(state->scoring_params.mode, ScoringMode::Ego);  // whatever mode was asked
  EXPECT_EQ(state->change_set.lockfile_changes, std::vector<std::string>{"yarn.lock"});
  EXPECT_EQ(state->change_set.renamed_files, (std::vector<std::pair<std::string, std::string>>{{"a.py", "b.py"}}));
  EXPECT_EQ(state->timings.pre_phase_ms, 0.0);
  EXPECT_EQ(state->change_set.changed_files, std::vector<std::string>{repo.path("b.py")});  // the rename's target
  // Lines: the changed file, the lock file and the rename ("a.py b.py").
  EXPECT_EQ(state->header_tokens, 3 * 4 + safe_token_count("b.py\nyarn.lock\na.py b.py\n") + 24);

  ScoredState one;
  one.root = "/r";
  one.change_set.changed_files = {"/r/a.py"};
  EXPECT_EQ(estimate_header_tokens(one), 4 + safe_token_count("a.py\n") + 24);
  // A stopped run counts a byte a token: the list of a million changed files
  // is not tokenized after its deadline.
  one.change_set.changed_files = {"/r/a_long_module_name.py"};
  one.run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  const uint32_t counted = estimate_header_tokens(one);
  EXPECT_LT(counted, 4u + 24u + 24u);
  one.run->cancel_flag()->cancel();
  EXPECT_EQ(estimate_header_tokens(one), 4 + std::string("a_long_module_name.py\n").size() + 24);
}

TEST(PipelineAnalysis, CandidateCapAndExpiredRun) {
  TestRepo repo;
  repo.write("a.py", "def a():\n    return 1\n");
  for (int i = 0; i < 4; ++i) repo.write("b" + std::to_string(i) + ".py", "def b():\n    return a()\n");
  repo.commit("one");
  repo.write("a.py", "def a():\n    return 2\n");
  repo.commit("two");
  {
    ScopedEnv cap("QUORVEL_MAX_CANDIDATE_FILES", "2");
    auto state = compute_scored_state_core(repo.root(), ChangeSource::of_range("HEAD~1..HEAD"), {}, 0.6,
                                           ScoringMode::Ego, 60, false);
    ASSERT_TRUE(state.ok());
    EXPECT_TRUE(state->run->has_reason(LimitReason::CandidateLimit));
    EXPECT_EQ(state->run->counters_snapshot().candidate_files, 2u);
  }
  ScopedEnv expired("QUORVEL_TEST_DEADLINE_EXPIRED", "1");
  auto state = compute_scored_state_core(repo.root(), ChangeSource::of_range("HEAD~1..HEAD"), {}, 0.6,
                                         ScoringMode::Ego, 60, false);
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->run->has_reason(LimitReason::DiscoveryTruncated));
  EXPECT_EQ(state->run->counters_snapshot().candidate_files, 0u);
  EXPECT_GE(state->timings.scoring_ms, 0.0);
}

TEST(PipelineAnalysis, EmptyContextSanitizesCommitTexts) {
  auto made = [] {
    ScoredState s;
    s.root = "/r";
    s.run = RunState::create(ResourceLimits::from_env(60), 60);
    s.change_set.commit_message = "key AKIAIOSFODNN7EXAMPLE";
    s.change_set.commit_messages = {"key AKIAIOSFODNN7EXAMPLE", "plain"};
    s.change_set.commit_count = 5;
    s.change_set.changed_files = {"/r/a.py", "/r/b.py"};
    s.changes = {{"a.py", ChangeClass::Unknown, kReasonNoHunks}, {"b.py", ChangeClass::Content, kReasonNoHunks}};
    return s;
  };
  const ScoredState s = made();
  ContextResult r = render_empty_context(s);
  // A state that is not read again gives its descriptions away: the same
  // document.
  ScoredState released = made();
  EXPECT_EQ(context_result_json(render_empty_context_and_release(released), false, 0).value(),
            context_result_json(r, false, 0).value());
  ASSERT_TRUE(r.redactions);
  EXPECT_EQ(r.redactions->count, 2u);
  EXPECT_EQ(r.commit_message->find("AKIA"), std::string::npos);
  EXPECT_EQ(r.commit_count, 5u);
  ASSERT_EQ(r.changes.size(), 2u);
  EXPECT_TRUE(r.changes[0].no_fragments);
  EXPECT_FALSE(r.changes[0].represented);
  ASSERT_TRUE(r.coverage);
  EXPECT_EQ(r.coverage->limit_reasons, std::vector<LimitReason>{LimitReason::SanitizationRedaction});
  EXPECT_FALSE(r.timings);
}

TEST(PipelineAnalysis, TauAndStrictChecks) {
  EXPECT_TRUE(check_tau(std::nullopt).ok());
  EXPECT_TRUE(check_tau(-0.0).ok());
  EXPECT_TRUE(check_tau(4.9e-324).ok());
  EXPECT_EQ(check_tau(-1.0).error().message(), "tau must be a finite value >= 0, got -1");
  EXPECT_EQ(check_tau(-std::numeric_limits<double>::infinity()).error().message(),
            "tau must be a finite value >= 0, got -inf");
  ScopedEnv strict("QUORVEL_EVAL_STRICT", "1");
  ScopedEnv odd("QUORVEL_", "x");
  ScopedEnv tolerated("QUORVEL_TRACE_BUILDERS", "1");
  ScopedEnv declared("QUORVEL_MAX_NEEDS", "5");
  std::vector<std::string> names = undeclared_env_overrides();
  EXPECT_NE(std::find(names.begin(), names.end(), "QUORVEL_"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "QUORVEL_TRACE_BUILDERS"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "QUORVEL_MAX_NEEDS"), names.end());
  EXPECT_FALSE(strict_environment_check().ok());
  ScopedEnv blanks("QUORVEL_EVAL_STRICT", " 1");
  EXPECT_TRUE(strict_environment_check().ok());
}

// The change classes are a pass over every changed file (after a stop as
// before it): made where a reader takes them and handed on, not copied.
TEST(PipelineAnalysis, ChangeClassesAreMadeForTheirReadersAndHandedOn) {
  TestRepo repo;
  repo.write("a_module_with_a_long_name.py", "def a():\n    return 1\n");
  repo.write("b.py", "def b():\n    return a()\n");
  repo.commit("one");
  repo.write("a_module_with_a_long_name.py", "def a():\n    return 2\n");
  repo.write("c.py", "def c():\n    return 3\n");
  repo.commit("two");
  // Per road, run to its end or stopped at its first poll (before
  // discovery): whether its state holds a class per changed file. The
  // impact road reads none.
  const struct {
    bool impact;
    bool stopped;
    bool described;
  } roads[] = {{false, false, true}, {false, true, true}, {true, false, false}, {true, true, false}};
  for (const auto& road : roads) {
    std::optional<ScopedEnv> expired;
    if (road.stopped) expired.emplace("QUORVEL_TEST_DEADLINE_EXPIRED", "1");
    auto state = compute_scored_state_core(repo.root(), ChangeSource::of_range("HEAD~1..HEAD"), {}, 0.6,
                                           ScoringMode::Ego, 60, road.impact);
    ASSERT_TRUE(state.ok()) << state.error().message();
    ASSERT_EQ(state->change_set.changed_files.size(), 2u);
    EXPECT_EQ(state->run->has_reason(LimitReason::DiscoveryTruncated), road.stopped);
    EXPECT_EQ(state->changes.size(), road.described ? 2u : 0u) << "impact " << road.impact << ", stopped " << road.stopped;
  }
  // A state rendered and released gives its classes to the document: the
  // entries hold the very path texts (long enough to live on the heap) that
  // the state held, not copies.
  auto state = compute_scored_state_core(repo.root(), ChangeSource::of_range("HEAD~1..HEAD"), {}, 0.6,
                                         ScoringMode::Ego, 60, false);
  ASSERT_TRUE(state.ok());
  ASSERT_FALSE(state->scored.candidates.empty());
  ASSERT_EQ(state->changes.size(), 2u);
  const char* first_path = state->changes[0].path.data();
  auto rendered = select_render_and_release(*state, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(rendered.ok()) << rendered.error().message();
  ASSERT_EQ(rendered->changes.size(), 2u);
  EXPECT_EQ(rendered->changes[0].path, "a_module_with_a_long_name.py");
  EXPECT_EQ(rendered->changes[1].path, "c.py");
  EXPECT_EQ(static_cast<const void*>(rendered->changes[0].path.data()), static_cast<const void*>(first_path));
  EXPECT_TRUE(state->changes.empty());
}

// The changed files' fragment flags are made beside the universe walk,
// equal to the flags of the state's changed files and fragments (a binary
// file has none), also on a run stopped before the walk; an impact analysis,
// which renders no document, makes none, and the flags of its state are made
// from its fragments.
TEST(PipelineAnalysis, FragmentFlagsAreRecordedBesideTheUniverseWalk) {
  TestRepo repo;
  repo.write("a.py", "def a():\n    return 1\n");
  repo.write("b.py", "def b():\n    return a()\n");
  repo.write("blob.bin", std::string("\x01\x00\x02\x00", 4));
  repo.commit("one");
  repo.write("a.py", "def a():\n    return 2\n");
  repo.write("blob.bin", std::string("\x03\x00\x04\x00", 4));
  repo.write("c.py", "def c():\n    return a()\n");
  repo.commit("two");
  const struct {
    bool impact;
    bool stopped;
  } roads[] = {{false, false}, {false, true}, {true, false}};
  for (const auto& road : roads) {
    SCOPED_TRACE(testing::Message() << "impact " << road.impact << ", stopped " << road.stopped);
    std::optional<ScopedEnv> expired;
    if (road.stopped) expired.emplace("QUORVEL_TEST_DEADLINE_EXPIRED", "1");
    auto state = compute_scored_state_core(repo.root(), ChangeSource::of_range("HEAD~1..HEAD"), {}, 0.6,
                                           ScoringMode::Ego, 60, road.impact);
    ASSERT_TRUE(state.ok()) << state.error().message();
    const std::vector<std::string>& changed = state->change_set.changed_files;
    ASSERT_EQ(changed.size(), 3u);
    const FragmentedFiles made = fragmented_files(changed, state->fragments);
    EXPECT_EQ(made.has, (std::vector<char>{1, 0, 1}));
    EXPECT_EQ(state->fragmented.has, road.impact ? std::vector<char>{} : made.has);
    EXPECT_EQ(fragmented_files(*state).has, made.has);
  }
}
