// Discovery: the project listing on its three roads, the four strategies,
// the ensemble and its member runner, on small repositories made here.
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "discovery/file_discovery.h"
#include "discovery/strategies.h"
#include "discovery/strategy.h"
#include "discovery/strategy_internal.h"
#include "edges/mod.h"
#include "git_test_repo.h"
#include "rank_test_support.h"
#include "source/source_store.h"
#include "types/identifiers.h"
// After the headers that declare `environ` the C way.
#include "core_test_env.h"
#include "util/paths.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using git_testing::TempDir;
using git_testing::TestRepo;
using testing_env::ScopedEnv;
using testing_env::thread_cpu_seconds;
using rank_test::unlimited_run;

// Paths relative to `root`, in their order.
std::vector<std::string> rel(const std::string& root, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) out.push_back(relative_to_root(root, p));
  return out;
}

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every builder name, for QUORVEL_DISABLE_BUILDERS.
std::string all_builder_names() {
  std::string names;
  for (const RegistryGroup& g : registry_groups())
    for (const auto& b : g.registry()) names += b->name() + ",";
  return names;
}

// ---- Project file discovery ----

struct ListingRepo {
  TestRepo repo;
  ListingRepo() {
    repo.write("src/a.py", "a = 1\n");
    repo.write("src/b.py", "b = 2\n");
    repo.write("lib/c.go", "package c\n");
    repo.write("credentials", "#!/bin/sh\necho secret\n");
    repo.write("tool", "#!/bin/sh\necho tool\n");
    repo.write("notes.xyz", "unknown extension\n");
    repo.write("gen/out.py", "generated = 1\n");
    repo.write(".quorvel/ignore", "gen/\n");
    repo.write("big.py", std::string(100001, '#'));
    repo.write("edge.py", std::string(100000, '#'));
    repo.commit("init");
    repo.write("untracked.py", "u = 1\n");
  }
};

TEST(FileDiscovery, IndexRoadAdmitsTrackedFilesAndWithholdsTheRest) {
  ListingRepo fx;
  const std::string root = fx.repo.root();
  auto run = unlimited_run();
  const std::vector<std::string> excluded = {root + "/src/b.py"};
  EXPECT_EQ(rel(root, discover_files(root, excluded, {}, run)),
            (std::vector<std::string>{"edge.py", "lib/c.go", "src/a.py", "tool"}));
  EXPECT_EQ(run->limited_files(), (std::vector<LimitedFile>{{"big.py", LimitReason::FileTooLarge}}));
  EXPECT_EQ(rel(root, discover_files(root, {}, {"src"}, run)), (std::vector<std::string>{"src/a.py", "src/b.py"}));
}

TEST(FileDiscovery, IgnoreFilesThatCannotBeEvaluatedWithholdEverythingAndSaySo) {
  // A ".quorvel/ignore" that is not UTF-8 text: what it withholds is unknown.
  ListingRepo fx;
  fx.repo.write("lib/.quorvel/ignore", std::string("\xff\xfe c.go\n"));
  fx.repo.commit("unreadable rules");
  const std::string root = fx.repo.root();
  auto run = unlimited_run();
  EXPECT_TRUE(discover_files(root, {}, {}, run).empty());
  EXPECT_TRUE(run->has_reason(LimitReason::ReadFailed));
  auto at_revision = unlimited_run();
  SourceStoreOverrideGuard store(std::make_shared<SourceStore>(root, "HEAD"));
  EXPECT_TRUE(discover_files(root, {}, {}, at_revision).empty());
  EXPECT_TRUE(at_revision->has_reason(LimitReason::ReadFailed));
}

// A run stopped before the filter, or while it runs, keeps no path: the
// ignore check of the part listed before a cancel cost seconds on a large
// tree, and no path may pass unchecked.
TEST(FileDiscovery, AStoppedRunFiltersNoPath) {
  ListingRepo fx;
  const std::string root = fx.repo.root();
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; ++i) paths.push_back(root + "/src/m" + std::to_string(i) + ".py");
  paths.push_back(root + "/gen/out.py");
  EXPECT_EQ(filter_listed_candidates(root, paths, true, unlimited_run()).size(), 5000u);
  auto stopped = unlimited_run();
  stopped->cancel_flag()->cancel();
  EXPECT_TRUE(filter_listed_candidates(root, paths, true, stopped).empty());
  EXPECT_TRUE(stopped->has_reason(LimitReason::Cancelled));
}

TEST(FileDiscovery, FiltersNeverLeaveTheRepository) {
  ListingRepo fx;
  TempDir plain("walk");
  write_file(plain.path() + "/a.py", "a = 1\n");
  for (const std::string& root : {fx.repo.root(), plain.path()})
    for (const char* filter : {"/", "../..", "/etc", "..", "-x", "src/../../x"})
      EXPECT_TRUE(discover_files(root, {}, {filter}, unlimited_run()).empty()) << root << " " << filter;
  // A filter that is a link out of the repository is not walked either.
  fs::create_directory_symlink("/usr", plain.path() + "/out");
  EXPECT_TRUE(discover_files(plain.path(), {}, {"out"}, unlimited_run()).empty());
}

TEST(FileDiscovery, WalkRoadOutsideGit) {
  TempDir dir("walk");
  const std::string root = dir.path();
  for (const char* f : {"a.py", ".dot.py", "sub/b.py", ".hidden/x.py", "node_modules/m.js", "__pycache__/c.py",
                        ".hid/inner.py", "sub/deeper/d.rs", "sub/id_rsa.pem"})
    write_file(root + "/" + f, "x = 1\n");
  EXPECT_EQ(rel(root, discover_files(root, {}, {}, unlimited_run())),
            (std::vector<std::string>{".dot.py", "a.py", "sub/b.py", "sub/deeper/d.rs"}));
  // A walk root whose own name starts with a dot is walked.
  EXPECT_EQ(rel(root, discover_files(root, {}, {".hid"}, unlimited_run())), (std::vector<std::string>{".hid/inner.py"}));
  // A walk lists at most 10,000 files (here 10,004 are admissible).
  fs::create_directory(root + "/many");
  for (int i = 0; i < 10000; ++i) std::ofstream(root + "/many/" + std::to_string(i) + ".py") << "x\n";
  EXPECT_EQ(discover_files(root, {}, {}, unlimited_run()).size(), 10000u);
}

TEST(FileDiscovery, AStoppedRunIsALimitNeverAWalk) {
  TempDir dir("walk");
  write_file(dir.path() + "/a.py", "a = 1\n");
  auto run = unlimited_run();
  ASSERT_EQ(discover_files(dir.path(), {}, {}, run).size(), 1u);  // not a repository: walked
  CancelTokenScope token_scope(std::make_shared<CancelFlag>());
  auto cancelled = unlimited_run();
  current_cancel_token()->cancel();
  CurrentRunGuard guard(cancelled);
  EXPECT_TRUE(discover_files(dir.path(), {}, {}, cancelled).empty());
  EXPECT_TRUE(cancelled->has_reason(LimitReason::Deadline) || cancelled->has_reason(LimitReason::Cancelled));
}

TEST(FileDiscovery, ItsRunChecksTakeNothingFromTheTestCountdown) {
  ScopedEnv countdown("QUORVEL_TEST_DEADLINE_AFTER_POLLS", "1");
  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 600;
  auto run = RunState::create(limits, RunState::kNoBudget);
  TempDir dir("walk");
  write_file(dir.path() + "/a.py", "a = 1\n");
  EXPECT_EQ(discover_files(dir.path(), {}, {}, run).size(), 1u);
  EXPECT_FALSE(run->should_stop());   // the one poll the countdown lets pass
  EXPECT_TRUE(run->should_stop());
}

TEST(FileDiscovery, RevisionRoad) {
  ListingRepo fx;
  const std::string root = fx.repo.root();
  const std::string first = fx.repo.rev("HEAD");
  fx.repo.write("src/later.py", "later = 1\n");
  fx.repo.commit("later");
  auto run = unlimited_run();
  {
    SourceStoreOverrideGuard store(std::make_shared<SourceStore>(root, first));
    EXPECT_EQ(rel(root, discover_files(root, {}, {}, run)),
              (std::vector<std::string>{"edge.py", "lib/c.go", "src/a.py", "src/b.py", "tool"}));
  }
  EXPECT_EQ(run->limited_files(), (std::vector<LimitedFile>{{"big.py", LimitReason::FileTooLarge}}));
  auto refused = unlimited_run();
  SourceStoreOverrideGuard store(std::make_shared<SourceStore>(root, "no-such-revision"));
  EXPECT_TRUE(discover_files(root, {}, {}, refused).empty());
  EXPECT_TRUE(refused->has_reason(LimitReason::ReadFailed));
}

// Helm's .tpl templates have no language of their own: each road admits
// those under a chart's templates/ directory, and no other .tpl file.
TEST(FileDiscovery, ChartTemplatesOnEveryRoad) {
  const std::vector<std::string> files = {"web/Chart.yaml", "web/templates/_helpers.tpl",
                                          "web/templates/deployment.yaml", "web/_top.tpl",
                                          "loose/templates/_x.tpl"};
  const std::vector<std::string> want = {"web/Chart.yaml", "web/templates/_helpers.tpl",
                                         "web/templates/deployment.yaml"};
  TestRepo repo;
  for (const std::string& f : files) repo.write(f, "{{ define \"x\" }}{{ end }}\n");
  repo.commit("chart");
  EXPECT_EQ(rel(repo.root(), discover_files(repo.root(), {}, {}, unlimited_run())), want) << "index";
  {
    SourceStoreOverrideGuard store(std::make_shared<SourceStore>(repo.root(), "HEAD"));
    EXPECT_EQ(rel(repo.root(), discover_files(repo.root(), {}, {}, unlimited_run())), want) << "revision";
  }
  TempDir plain("walk");
  for (const std::string& f : files) write_file(plain.path() + "/" + f, "x\n");
  EXPECT_EQ(rel(plain.path(), discover_files(plain.path(), {}, {}, unlimited_run())), want) << "walk";
}

// ---- Strategies ----

// A repository, a private token cache and a context over it.
struct StrategyRepo {
  TestRepo repo;
  TempDir cache{"token-cache"};
  ScopedEnv cache_dir{"QUORVEL_TOKEN_CACHE_DIR", cache.path()};

  DiscoveryContext context(const std::vector<std::string>& changed, std::string diff = "") {
    DiscoveryContext c;
    c.root = repo.root();
    for (const std::string& f : changed) c.changed_files.push_back(repo.path(f));
    c.candidate_files = discover_files(repo.root(), {}, {}, unlimited_run());
    c.diff_text = std::move(diff);
    for (std::string& t : identifier_terms(c.diff_text, 3)) c.terms.insert(std::move(t));
    return c;
  }
};

TEST(TestPairing, ProposesTestsAndSameStemNeighbours) {
  StrategyRepo fx;
  for (const char* f : {"src/foo.py", "tests/test_foo.py", "src/foo_test.py", "web/foo.spec.ts", "src/foo.pyi",
                        "lib/bar.py", "src/main/java/Widget.java", "src/test/java/WidgetTest.java",
                        "src/test/java/WidgetIT.java", "c/foo.c",
                        "c/FOO_TEST.PY", "test.py", "test_test.py"})
    fx.repo.write(f, "x = 1\n");
  fx.repo.commit("init");
  const TestPairingDiscovery s;
  auto found = [&](std::vector<std::string> changed) { return rel(fx.repo.root(), s.discover(fx.context(changed))); };
  EXPECT_EQ(found({"src/foo.py"}), (std::vector<std::string>{"c/FOO_TEST.PY", "src/foo.pyi", "src/foo_test.py",
                                                               "tests/test_foo.py", "web/foo.spec.ts"}));
  EXPECT_EQ(found({"src/main/java/Widget.java"}),
            (std::vector<std::string>{"src/test/java/WidgetIT.java", "src/test/java/WidgetTest.java"}));
  EXPECT_EQ(found({"tests/test_foo.py"}), (std::vector<std::string>{}));
  EXPECT_EQ(found({"test.py"}), (std::vector<std::string>{"test_test.py"}));
  EXPECT_EQ(found({"src/foo.py", "src/foo_test.py"}).size(), 4u);  // a changed candidate is never proposed
}

TEST(StructuralDiscovery, RareTermsOfTheChangeAfterTheRelatedFiles) {
  StrategyRepo fx;
  fx.repo.write("changed.py", "only_here_term = 1\n");
  for (int i = 0; i < 3; ++i) fx.repo.write("three" + std::to_string(i) + ".py", "three_docs_term = 1\n");
  for (int i = 0; i < 4; ++i) fx.repo.write("four" + std::to_string(i) + ".py", "four_docs_term = 1\n");
  fx.repo.commit("init");
  ScopedEnv disabled("QUORVEL_DISABLE_BUILDERS", all_builder_names());
  const std::string diff = "+only_here_term three_docs_term four_docs_term\n";
  EXPECT_EQ(rel(fx.repo.root(), StructuralDiscovery().discover(fx.context({"changed.py"}, diff))),
            (std::vector<std::string>{"three0.py", "three1.py", "three2.py"}));
  EXPECT_TRUE(StructuralDiscovery().discover(fx.context({"changed.py"})).empty());
}

TEST(StructuralDiscovery, RelatedFilesComeSortedWithoutChangedFiles) {
  StrategyRepo fx;
  for (const char* f : {"pkg/util.py", "pkg/tests/test_util.py", "pkg/zeta.py", "pkg/alpha.py"})
    fx.repo.write(f, "x = 1\n");
  fx.repo.commit("init");
  const auto found = rel(fx.repo.root(), StructuralDiscovery().discover(fx.context({"pkg/util.py"})));
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
  EXPECT_EQ(std::count(found.begin(), found.end(), "pkg/util.py"), 0);
  EXPECT_EQ(std::count(found.begin(), found.end(), "pkg/tests/test_util.py"), 1);
}

TEST(LexicalBm25Discovery, TopFilesOfTheDiffsTerms) {
  StrategyRepo fx;
  fx.repo.write("best.py", "render_widget render_widget layout_engine\n");
  fx.repo.write("some.py", "render_widget plus plenty of other words around here\n");
  fx.repo.write("none.py", "nothing relevant\n");
  fx.repo.commit("init");
  const std::string diff = "+RENDER_WIDGET(layout_engine) x y\n";
  EXPECT_EQ(rel(fx.repo.root(), LexicalBm25Discovery(1).discover(fx.context({}, diff))),
            (std::vector<std::string>{"best.py"}));
  EXPECT_EQ(rel(fx.repo.root(), LexicalBm25Discovery(5).discover(fx.context({}, diff))),
            (std::vector<std::string>{"best.py", "some.py"}));
  EXPECT_TRUE(LexicalBm25Discovery(0).discover(fx.context({}, diff)).empty());
  const DiscoveryContext short_terms = fx.context({}, "+a = b + cd\n");
  EXPECT_TRUE(LexicalBm25Discovery(3).discover(short_terms).empty());
  EXPECT_FALSE(short_terms.corpus.built());  // no term: the corpus is not touched
}

TEST(ReverseReference, DefinitionNames) {
  EXPECT_EQ(definition_names("fn read_all() {}\nclass Parser:\ndef foo():\n  run = 1\nexport const MAX_SIZE = 3\n"
                             "  public static int computeTotal(int x) {\nfunc (s *Server) Serve() {}\n"),
            (std::vector<std::string>{"read_all", "parser", "max_size", "computetotal", "serve"}));
  // A receiver may span lines.
  EXPECT_EQ(definition_names("func (\n\ts *Server,\n) Serve() {}\npub(crate) fn load_all() {}\n"),
            (std::vector<std::string>{"serve", "load_all"}));
  // Many unclosed parentheses at line starts: every line is looked at once,
  // not scanned to the end of the text (megabytes of them would otherwise
  // take many minutes), and the definition after them is still found.
  for (const std::string unit : {"pub(\n", "func (\n", "class (\n"}) {
    std::string text;
    while (text.size() < 4000000) text += unit;
    EXPECT_EQ(definition_names(text + "def found_last():\n"), (std::vector<std::string>{"found_last"})) << unit;
  }
}

TEST(ReverseReference, StemHitsThenRareNames) {
  StrategyRepo fx;
  fx.repo.write("src/userservice.py", "class UserService:\n  pass\ndef rare_helper_fn():\n  pass\n"
                                      "def common_helper_fn():\n  pass\n");
  fx.repo.write("io.rs", "fn read_all() {}\n");
  fx.repo.write("z_stem.py", "import UserService\n");
  fx.repo.write("a_snake.py", "user_service = 1\n");
  fx.repo.write("names.py", "rare_helper_fn()\ncommon_helper_fn()\n");
  fx.repo.write("reads.py", "read_all()\n");
  for (int i = 0; i < 65; ++i) fx.repo.write("common/c" + std::to_string(i) + ".py", "common_helper_fn()\n");
  fx.repo.commit("init");
  const ReverseReferenceDiscovery s;
  const auto found = rel(fx.repo.root(), s.discover(fx.context({"src/userservice.py", "io.rs"})));
  // Stem hits first in path order (the class name is also a stem hit), then
  // name hits with a rare name; 65 mentions bring in nothing by themselves.
  EXPECT_EQ(found, (std::vector<std::string>{"z_stem.py", "names.py", "reads.py"}));
  // A deleted changed file contributes its stem only.
  const auto deleted = rel(fx.repo.root(), s.discover(fx.context({"gone/userservice.py"})));
  EXPECT_EQ(deleted, (std::vector<std::string>{"src/userservice.py", "z_stem.py"}));
  const DiscoveryContext nothing = fx.context({"mod.rs"});
  EXPECT_TRUE(s.discover(nothing).empty());
  EXPECT_FALSE(nothing.corpus.built());
}

// Each strategy of the ensemble, by name.
struct StrategyRows {
  const StructuralDiscovery structural;
  const TestPairingDiscovery pairing;
  const LexicalBm25Discovery lexical{5};
  const ReverseReferenceDiscovery reverse;
  const std::vector<std::pair<const char*, const DiscoveryStrategy*>> rows = {
      {"structural", &structural}, {"test pairing", &pairing}, {"lexical", &lexical}, {"reverse", &reverse}};
};

// A stopped run reads no discovered file: each strategy stops with it
// instead of walking every changed file, candidate and document (a change
// of 100,000 files discovered for seconds after its deadline).
TEST(DiscoveryStrategies, AStoppedRunProposesNothing) {
  StrategyRepo fx;
  fx.repo.write("src/foo.py", "from lib import bar\nclass UserService:\n  pass\n");
  fx.repo.write("lib/bar.py", "x = 1\n");
  fx.repo.write("tests/test_foo.py", "x = 1\n");
  fx.repo.write("best.py", "render_widget = 1\n");
  fx.repo.write("z_stem.py", "import UserService\n");
  fx.repo.commit("init");
  const StrategyRows strategies;
  const auto& rows = strategies.rows;
  for (const auto& [name, strategy] : rows) {
    SCOPED_TRACE(name);
    DiscoveryContext open = fx.context({"src/foo.py"}, "+render_widget = 2\n");
    open.run = unlimited_run();
    EXPECT_FALSE(strategy->discover(open).empty());
    DiscoveryContext stopped = fx.context({"src/foo.py"}, "+render_widget = 2\n");
    ResourceLimits limits;
    limits.max_wall_secs = 0;
    stopped.run = RunState::create(limits, RunState::kNoBudget);
    EXPECT_TRUE(strategy->discover(stopped).empty());
    // Nor does it read the diff's terms and ask for the corpus first.
    EXPECT_FALSE(stopped.corpus.built());
  }
}

// The changed files' keys are whole or none: a run that stops while they
// are made gives no set, never the part made so far as if it were all.
TEST(DiscoveryStrategies, ChangedKeysAreWholeOrNone) {
  StrategyRepo fx;
  fx.repo.write("src/foo.py", "x = 1\n");
  fx.repo.commit("init");
  const std::vector<std::string> changed = {"src/foo.py", "./lib/bar.py", "src/foo.py", "docs/a b.md"};
  DiscoveryContext open = fx.context(changed, "");
  open.run = unlimited_run();
  const ArenaTextSet* keys = open.changed_keys();
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->size(), 3u);
  for (const std::string& c : open.changed_files) EXPECT_TRUE(keys->contains(normalized_path(c, LeadingDot::Kept))) << c;
  DiscoveryContext stopped = fx.context(changed, "");
  ResourceLimits limits;
  limits.max_wall_secs = 0;
  stopped.run = RunState::create(limits, RunState::kNoBudget);
  EXPECT_EQ(stopped.changed_keys(), nullptr);
}

// Nor does a stopped run make a table of every changed file first: each
// strategy and the corpus used to key all of them (a string and a node per
// file, made and freed) before their first look at the run. The work is
// measured as the thread's CPU time; the keys of 200,000 files took several
// times the bound.
TEST(DiscoveryStrategies, AStoppedRunKeysNoChangedFile) {
  StrategyRepo fx;
  fx.repo.write("src/foo.py", "x = 1\n");
  fx.repo.commit("init");
  const StrategyRows strategies;
  const auto& rows = strategies.rows;
  std::vector<std::string> changed;
  for (int i = 0; i < 200000; ++i)
    changed.push_back(fx.repo.root() + "/pkg" + std::to_string(i / 100) + "/module_" + std::to_string(i) + ".py");
  for (const auto& [name, strategy] : rows) {
    SCOPED_TRACE(name);
    DiscoveryContext stopped = fx.context({}, "+render_widget = 2\n");
    stopped.changed_files = changed;
    ResourceLimits limits;
    limits.max_wall_secs = 0;
    stopped.run = RunState::create(limits, RunState::kNoBudget);
    const double before = thread_cpu_seconds();
    EXPECT_TRUE(strategy->discover(stopped).empty());
    EXPECT_TRUE(stopped.token_corpus().docs.empty());
    EXPECT_LT(thread_cpu_seconds() - before, 0.05);
  }
}

TEST(ReverseReference, AtMostTwoHundredFiftySixStemHits) {
  StrategyRepo fx;
  fx.repo.write("engine.py", "x = 1\n");
  for (int i = 0; i < 300; ++i) fx.repo.write("u/f" + std::to_string(1000 + i) + ".py", "engine\n");
  fx.repo.commit("init");
  const auto found = rel(fx.repo.root(), ReverseReferenceDiscovery().discover(fx.context({"engine.py"})));
  ASSERT_EQ(found.size(), 256u);
  EXPECT_EQ(found.front(), "u/f1000.py");
  EXPECT_EQ(found.back(), "u/f1255.py");
}

// ---- Ensemble and member runner ----

class FixedStrategy final : public DiscoveryStrategy {
 public:
  FixedStrategy(std::string_view name, std::vector<std::string> paths) : name_(name), paths_(std::move(paths)) {}
  std::vector<std::string> discover(const DiscoveryContext&) const override {
    seen_store = current_source_store();
    seen_override = thread_source_store_override_set();
    return paths_;
  }
  std::string_view name() const override { return name_; }
  mutable std::shared_ptr<SourceStore> seen_store;
  mutable bool seen_override = false;

 private:
  std::string_view name_;
  std::vector<std::string> paths_;
};

TEST(Ensemble, MembersMergeInOrderWithTheFirstStrategysName) {
  EXPECT_EQ(build_discovery_strategies(1, false)->members().size(), 3u);
  const auto with_impact = build_discovery_strategies(1, true);
  ASSERT_EQ(with_impact->members().size(), 4u);
  EXPECT_EQ(with_impact->members().back()->name(), "reverse_reference");

  StrategyList members;
  members.push_back(std::make_unique<FixedStrategy>("structural", std::vector<std::string>{"/r/lib/a.py", "/r/b.py"}));
  members.push_back(std::make_unique<FixedStrategy>("test_pairing", std::vector<std::string>{"/r/c.py", "/r/c.py"}));
  members.push_back(std::make_unique<FixedStrategy>("lexical_bm25", std::vector<std::string>{"/r/lib//a.py", "/r/d.py"}));
  const EnsembleDiscovery ensemble(std::move(members));
  DiscoveryContext context;
  const DiscoveryOutcome out = ensemble.discover_with_provenance(context);
  EXPECT_EQ(out.paths, (std::vector<std::string>{"/r/lib/a.py", "/r/b.py", "/r/c.py", "/r/d.py"}));
  EXPECT_EQ(out.provenance, (std::vector<std::pair<std::string, std::string>>{{"/r/lib/a.py", "structural"},
                                                                              {"/r/b.py", "structural"},
                                                                              {"/r/c.py", "test_pairing"},
                                                                              {"/r/d.py", "lexical_bm25"}}));
  EXPECT_TRUE(EnsembleDiscovery({}).discover_with_provenance(context).paths.empty());
}

TEST(Ensemble, EachMemberSeesTheContextsStoreAndThePreviousOverrideComesBack) {
  TestRepo repo;
  repo.commit("init");
  auto run_store = std::make_shared<SourceStore>(repo.root(), "HEAD");
  auto other = std::make_shared<SourceStore>(repo.root(), "HEAD");
  for (const auto& context_store : {run_store, std::shared_ptr<SourceStore>()}) {
    StrategyList members;
    std::vector<FixedStrategy*> raw;
    for (int i = 0; i < 4; ++i) {
      members.push_back(std::make_unique<FixedStrategy>("m", std::vector<std::string>{}));
      raw.push_back(static_cast<FixedStrategy*>(members.back().get()));
    }
    DiscoveryContext context;
    context.source_store = context_store;
    SourceStoreOverrideGuard outer(other);
    const auto results = run_member_strategies(members, context);
    EXPECT_EQ(results.size(), 4u);
    for (FixedStrategy* m : raw) {
      EXPECT_EQ(m->seen_store, context_store);
      EXPECT_TRUE(m->seen_override);
    }
    EXPECT_EQ(current_source_store(), other);
  }
}

// A member that has not started when the run stops is not started at all.
TEST(Ensemble, AStoppedRunStartsNoMember) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "open");
    StrategyList members;
    std::vector<FixedStrategy*> raw;
    for (const char* name : {"structural", "test_pairing"}) {
      members.push_back(std::make_unique<FixedStrategy>(name, std::vector<std::string>{"/r/a.py"}));
      raw.push_back(static_cast<FixedStrategy*>(members.back().get()));
    }
    DiscoveryContext context;
    ResourceLimits limits;
    if (stop) limits.max_wall_secs = 0;
    context.run = stop ? RunState::create(limits, RunState::kNoBudget) : unlimited_run();
    const auto results = run_member_strategies(members, context);
    ASSERT_EQ(results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(results[i].second, members[i]->name());
      EXPECT_EQ(results[i].first.empty(), stop);
      EXPECT_EQ(raw[i]->seen_override, !stop);
    }
  }
}

TEST(Ensemble, CorpusBuiltOnceWithoutDeadlockOnTwoThreadsAndConcurrentRuns) {
  StrategyRepo fx;
  fx.repo.write("changed.py", "def shared_name():\n  pass\n");
  for (int i = 0; i < 200; ++i)
    fx.repo.write("m/f" + std::to_string(i) + ".py", "shared_name()\nword_" + std::to_string(i % 7) + " = 1\n");
  fx.repo.commit("init");
  ScopedEnv disabled("QUORVEL_DISABLE_BUILDERS", all_builder_names());
  const std::string diff = "+def shared_name(): word_1\n";
  const auto ensemble = build_discovery_strategies(3, true);
  size_t expected = 0;
  {
    tbb::global_control two(tbb::global_control::max_allowed_parallelism, 2);
    const DiscoveryContext context = fx.context({"changed.py"}, diff);
    expected = ensemble->discover_with_provenance(context).paths.size();
    EXPECT_GT(expected, 0u);
    EXPECT_TRUE(context.corpus.built());
    // Many runs at once on the same two workers, each with its own context
    // (a race: a fault between them shows only when they overlap).
    std::vector<DiscoveryContext> contexts;
    for (int i = 0; i < 6; ++i) contexts.push_back(fx.context({"changed.py"}, diff));
    std::vector<size_t> sizes(contexts.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < contexts.size(); ++i)
      threads.emplace_back([&, i] { sizes[i] = ensemble->discover_with_provenance(contexts[i]).paths.size(); });
    for (auto& t : threads) t.join();
    for (size_t s : sizes) EXPECT_EQ(s, expected);
  }
  // More members than workers: a worker that waits for the corpus build's
  // pieces must not start another member that would wait on that very build.
  StrategyList many;
  for (int i = 0; i < 24; ++i) many.push_back(std::make_unique<LexicalBm25Discovery>(3));
  const EnsembleDiscovery crowd(std::move(many));
  for (int workers : {2, 3, 8}) {
    tbb::task_arena arena(workers);
    arena.execute([&] { EXPECT_FALSE(crowd.discover_with_provenance(fx.context({"changed.py"}, diff)).paths.empty()); });
  }
  tbb::task_arena one(1);
  one.execute([&] { EXPECT_EQ(ensemble->discover_with_provenance(fx.context({"changed.py"}, diff)).paths.size(), expected); });
}

}  // namespace
}  // namespace quorvel
