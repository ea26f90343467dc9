// Impact analysis over small repositories: which fragments count as changed
// definitions, Rust module visibility read inside the repository only, and
// the report of a run that expires or is cancelled before the analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "git_test_repo.h"
#include "impact/changed.h"
#include "impact/driver.h"
#include "impact/index.h"
#include "impact/index_internal.h"
#include "impact/rust_modules.h"
#include "impact/test_links.h"
#include "languages/languages.h"
#include "parsers/fragment_make.h"
#include "pipeline/analysis.h"
#include "source/source_store.h"

namespace quorvel {
namespace {

using git_testing::TempDir;
using git_testing::TestRepo;

Fragment frag(const TestRepo& repo, const std::string& rel, uint32_t start, uint32_t end, FragmentKind kind,
              std::optional<std::string> label, std::string content) {
  return make_fragment(make_shared_text(repo.path(rel)), start, end, std::move(content), kind, std::move(label));
}

ChangeRunTexts run_at(std::string path, uint32_t new_start, uint32_t new_count, std::vector<std::string> added,
                      std::vector<std::string> removed = {}) {
  ChangeRunTexts r;
  r.path = std::move(path);
  r.new_start = new_start;
  r.new_count = new_count;
  r.added = std::move(added);
  r.removed = std::move(removed);
  return r;
}

// Copies the labels into strings of their own, so the result stays valid after the index that
// handed out the pointers is gone. An unlabelled fragment shows as "?" instead of vanishing from a
// comparison.
std::vector<std::string> labels(const std::vector<const Fragment*>& fragments) {
  std::vector<std::string> out;
  for (const Fragment* f : fragments) out.push_back(f->label.value_or("?"));
  return out;
}

struct Selection {
  std::vector<std::string> changed;
  std::vector<std::string> edge_touched;
};

// Builds a new index on each call, so a test can change the core set or the hunks of one state and
// call this again without a stale table answering.
Selection select(const ScoredState& state) {
  std::unique_ptr<ImpactIndex> index = build_impact_index(state, false);
  Selection s;
  s.changed = labels(select_changed_definitions(*index));
  // Walks the fragments in the state's order, which makes the list comparable whatever order the
  // set of touched ids has. It looks at every fragment, not only at those in the core set.
  for (const Fragment& f : state.fragments)
    if (index->edge_touched.count(f.id)) s.edge_touched.push_back(f.label.value_or("?"));
  return s;
}

TEST(ImpactChangedDefinitions, InnermostTypesForImplsAndConstructorsAndEdges) {
  TestRepo repo;
  repo.write("m.py", "x\n");
  repo.commit("init");
  ScoredState state;
  state.root = repo.root();
  // The cases below pick these by position: 0 Shape, 1 its constructor, 2 area, 3 f, 4 an
  // unlabelled chunk, 5 the struct Point and 6 its impl. Inserting a fragment in the middle shifts
  // the picks.
  state.fragments = {
      frag(repo, "m.py", 1, 12, FragmentKind::Class, "Shape", "class Shape:\n    def __init__(self):\n"),
      frag(repo, "m.py", 2, 4, FragmentKind::Function, "__init__", "    def __init__(self):\n        pass\n"),
      frag(repo, "m.py", 6, 9, FragmentKind::Function, "area", "    def area(self):\n        return 1\n"),
      frag(repo, "m.py", 20, 22, FragmentKind::Function, "f", "def f():\n    a = 1\n    return a\n"),
      frag(repo, "m.py", 24, 26, FragmentKind::Chunk, std::nullopt, "x = 1\n"),
      frag(repo, "r.rs", 1, 3, FragmentKind::Struct, "Point", "pub struct Point {\n}\n"),
      frag(repo, "r.rs", 5, 9, FragmentKind::Impl, "Point", "impl Point {\n}\n"),
  };
  // Replaces the core set rather than adding to it, so each case starts from exactly the fragments
  // it names.
  auto core = [&](std::initializer_list<size_t> picks) {
    state.core_set.clear();
    for (size_t i : picks) state.core_set.insert(state.fragments[i].id);
  };
  state.file_classifications =
      std::vector<ChangeRunTexts>{run_at("m.py", 7, 1, {"        return 2"}, {"        return 1"}),
                                  run_at("m.py", 22, 3, {"", "def g():", "    pass"}),
                                  run_at("m.py", 3, 1, {"        self.x = 1"}, {"        pass"}),
                                  run_at("r.rs", 2, 1, {"  x: i32,"}), run_at("r.rs", 6, 1, {"  fn f() {}"})};
  core({0, 2});
  EXPECT_EQ(select(state).changed, (std::vector<std::string>{"area"}));
  core({1});
  EXPECT_EQ(select(state).changed, (std::vector<std::string>{"Shape"}));  // the constructor's class
  // The constructor maps to Shape and Shape is also picked directly. The two routes must meet in
  // one entry, not two.
  core({0, 1});
  EXPECT_EQ(select(state).changed, (std::vector<std::string>{"Shape"}));  // once
  core({5, 6});
  EXPECT_EQ(select(state).changed, (std::vector<std::string>{"Point"}));  // the struct stands for its impl
  // A sibling appended at f's last line only touches f at its edge; a chunk
  // outside every definition gives nothing.
  core({3, 4});
  Selection s = select(state);
  EXPECT_EQ(s.changed, (std::vector<std::string>{"f"}));
  EXPECT_EQ(s.edge_touched, (std::vector<std::string>{"f"}));
  // A pure deletion at line 0 touches a fragment from line 1.
  state.file_classifications = std::vector<ChangeRunTexts>{run_at("m.py", 0, 0, {}, {"import os"})};
  core({0});
  s = select(state);
  EXPECT_EQ(s.changed, (std::vector<std::string>{"Shape"}));
  // The deletion lies right against Shape's first line but isn't counted as an edge touch.
  EXPECT_TRUE(s.edge_touched.empty());
  // Lines removed right after f's last line: a sibling at f's indentation
  // leaves f untouched; an indented tail was f's own.
  core({3});
  state.file_classifications = std::vector<ChangeRunTexts>{run_at("m.py", 22, 0, {}, {"", "def g():", "    pass"})};
  EXPECT_EQ(select(state).edge_touched, (std::vector<std::string>{"f"}));
  // Same position as before, but the removed lines are indented deeper than "def f():". They were
  // the end of f's body, so this is a real change to f and not an edge touch.
  state.file_classifications = std::vector<ChangeRunTexts>{run_at("m.py", 22, 0, {}, {"    a += 1", "    return a"})};
  EXPECT_TRUE(select(state).edge_touched.empty());
}

// The selection as a walk of every fragment of the file for each fragment of
// the core set, and of every changed definition for each: the oracle of the
// indexed walks, on layouts without hunks, impl blocks or constructors.
std::vector<std::string> selection_by_whole_walks(const ScoredState& state) {
  // The slow walk uses the index only to look up fragments, files and relative paths; the choice
  // itself is made here, so the comparison doesn't test the selection against itself.
  std::unique_ptr<ImpactIndex> index = build_impact_index(state, false);
  std::vector<const Fragment*> defs;
  for (const FragmentId& id : state.core_set) {
    const Fragment* f = index->fragment(id);
    if (!f) continue;
    const Fragment* d = nullptr;
    if (f->label && is_definition_kind(f->kind)) {
      d = f;
    } else {
      // The strict comparison of spans keeps the first holder found when two have equal spans, so
      // the order of fragments_of decides ties. The indexed selection has to break them the same
      // way.
      for (const Fragment* g : index->fragments_of(index->rel(*f)))
        if (g->label && is_definition_kind(g->kind) && !same_fragment(*g, *f) && holds_lines(*g, *f) &&
            (!d || fragment_span(*g) < fragment_span(*d)))
          d = g;
      // A labelled variable stands for itself only as a last resort, when no definition holds it.
      // Inside a function it is reported as that function.
      if (!d && f->label && f->kind == FragmentKind::Variable) d = f;
    }
    if (d) defs.push_back(d);
  }
  // Sorting by id brings equal ids next to each other, which std::unique needs because it drops
  // only neighbouring duplicates. Several chunks of one function leave one entry. The order by id
  // is also the order of the result.
  std::stable_sort(defs.begin(), defs.end(), [](const Fragment* a, const Fragment* b) { return a->id < b->id; });
  defs.erase(std::unique(defs.begin(), defs.end(), [](const Fragment* a, const Fragment* b) { return a->id == b->id; }),
             defs.end());
  // Drops a definition that holds another selected one in the same file, so only the innermost
  // remain. The test runs against the complete list, so in a nest of three both outer ones go.
  std::vector<const Fragment*> inner;
  for (const Fragment* f : defs)
    if (std::none_of(defs.begin(), defs.end(), [&](const Fragment* g) {
          return g != f && !(g->id == f->id) && g->path() == f->path() && holds_lines(*f, *g);
        }))
      inner.push_back(f);
  return labels(inner);
}

TEST(ImpactChangedDefinitions, IndexedWalksChooseAsWholeWalksDo) {
  TestRepo repo;
  repo.write("m.py", "x\n");
  repo.commit("init");
  // A fixed seed repeats the same sequence of numbers on every run, so the round printed by a
  // failure can be reached again.
  std::mt19937 random(31);
  // Impl is left out of the kinds, and no hunks are set below, because the slow walk has no rules
  // for either.
  const FragmentKind kinds[] = {FragmentKind::Function, FragmentKind::Class, FragmentKind::Variable,
                                FragmentKind::Chunk, FragmentKind::Section, FragmentKind::Module};
  for (int round = 0; round < 300; ++round) {
    ScoredState state;
    state.root = repo.root();
    // Few lines, so that holders of equal spans and shared ends are common.
    const int count = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      const auto start = static_cast<uint32_t>(1 + random() % 25);
      // One fragment in three may reach up to 19 lines past its start, the others at most 3. That
      // gives a few wide holders over many small fragments, so nesting several levels deep occurs
      // often.
      const auto end = start + static_cast<uint32_t>(random() % 3 == 0 ? random() % 20 : random() % 4);
      std::optional<std::string> label;
      // The number makes each label unique within a round, so a mismatch tells which fragment was
      // chosen. None of these labels can be taken for a constructor's name.
      if (random() % 4) label = "L" + std::to_string(i);
      state.fragments.push_back(frag(repo, random() % 5 ? "m.py" : "n.py", start, end, kinds[random() % 6],
                                     std::move(label), "x\n"));
    }
    for (const Fragment& f : state.fragments)
      if (random() % 3) state.core_set.insert(f.id);
    EXPECT_EQ(select(state).changed, selection_by_whole_walks(state)) << "round " << round;
  }
}

TEST(ImpactChangedDefinitions, AmbiguousNamesAndMovedLines) {
  TestRepo repo;
  repo.write("m.py", "x\n");
  repo.commit("init");
  ScoredState state;
  state.root = repo.root();
  for (const char* rb : {"a.rb", "b.rb", "c.rb"})
    state.fragments.push_back(frag(repo, rb, 1, 3, FragmentKind::Function, "run", "def run\nend\n"));
  for (const char* py : {"a.py", "b.py", "c.py"})
    state.fragments.push_back(frag(repo, py, 1, 2, FragmentKind::Function, "run", "def run():\n    pass\n"));
  // A seventh fragment, whose label occurs once, for the case of a name that isn't ambiguous.
  state.fragments.push_back(frag(repo, "d.rb", 1, 3, FragmentKind::Function, "stop", "def stop\nend\n"));
  state.file_classifications = std::vector<ChangeRunTexts>{run_at("a.py", 1, 0, {}, {"    x = 1", "", "    y = 2"}),
                                run_at("a.py", 9, 2, {"x = 1", "    y = 2"}),
                                run_at("b.py", 1, 0, {}, {"    x = 1"}), run_at("b.py", 9, 1, {"x = 2"})};
  std::unique_ptr<ImpactIndex> index = build_impact_index(state, false);
  // Three, not six: the Python functions of the same name don't count towards the Ruby one, since
  // definitions are counted per language.
  EXPECT_EQ(ambiguous_definition_count(*index, state.fragments[0], std::nullopt), 3u);
  // The three Ruby definitions are still there, but with a value given in the last argument no
  // ambiguity is reported.
  EXPECT_EQ(ambiguous_definition_count(*index, state.fragments[0], "a.rb:run"), std::nullopt);
  EXPECT_EQ(ambiguous_definition_count(*index, state.fragments[3], std::nullopt), std::nullopt);  // Python binds
  // A single definition of `stop` gives no value at all rather than a count of 1, so a caller can
  // treat any value as an ambiguity.
  EXPECT_EQ(ambiguous_definition_count(*index, state.fragments[6], std::nullopt), std::nullopt);
  EXPECT_EQ(ambiguity_note(state.fragments[0], 3),
            "`run` has 3 ruby definitions and this language has no binding model here");
  // Lines removed from a definition and added unchanged elsewhere in its file
  // only moved; with one of them altered they changed.
  EXPECT_TRUE(is_layout_only(*index, overlapping_hunks(*index, "a.py", 1, 2)));
  EXPECT_FALSE(is_layout_only(*index, overlapping_hunks(*index, "b.py", 1, 2)));
  // No hunks means no layout change either. Code that asks this question must not take an empty
  // list for a change that only moved lines.
  EXPECT_FALSE(is_layout_only(*index, {}));
}

TEST(ImpactRustModules, PublicModulePathsReadInsideTheRepositoryOnly) {
  TempDir outer("impact-outer");
  // A crate manifest above the repository is never read.
  git_testing::run_argv({"sh", "-c", "printf '[package]\\n' > Cargo.toml && mkdir -p src"}, outer.path());
  TestRepo repo;
  repo.write("Cargo.toml", "[package]\nname = \"c\"\n");
  // Three ways into the module tree on three lines: a public module with an attribute in front of
  // it on the same line, a private module, and a re-export. The file declares no `mod shape`, so
  // src/shape.rs can be found public only through the `pub use`.
  repo.write("src/lib.rs", "#[cfg(test)] pub mod net;\nmod private;\npub use crate::shape::Area;\n");
  // The raw identifier r#http has to match the file name http.rs. The path src/net/http.rs is
  // public because each step is: net in lib.rs, then http in net.rs.
  repo.write("src/net.rs", "pub mod r#http {\n}\n");
  repo.write("src/net/http.rs", "pub fn get() {}\n");
  // The function is `pub`, yet its module is expected to be private, because `private` is declared
  // without `pub` in lib.rs. One private step closes the whole path below it.
  repo.write("src/private/deep.rs", "pub fn f() {}\n");
  repo.write("src/shape.rs", "pub struct Area;\n");
  repo.write("src/main.rs", "fn main() {}\n");
  repo.write("src/bin/tool.rs", "fn main() {}\n");
  repo.write("tools/x.rs", "fn f() {}\n");
  // This directory has no Cargo.toml of its own. Its private `mod a` therefore doesn't make
  // nocrate/src/a.rs private in the table below.
  repo.write("nocrate/src/lib.rs", "mod a;\n");
  repo.commit("init");
  ScoredState state;
  state.root = repo.root();
  std::unique_ptr<ImpactIndex> index = build_impact_index(state, false);
  struct Case {
    const char* path;
    bool is_public;
  };
  // Files to which module visibility doesn't apply count as public: app.py isn't Rust and
  // tools/x.rs lies outside src. The binaries src/main.rs and src/bin/tool.rs count as private, as
  // no other crate can import from them.
  for (const Case& c : {Case{"src/lib.rs", true}, Case{"src/mod.rs", true}, Case{"src/net/http.rs", true},
                        Case{"src/net.rs", true}, Case{"src/shape.rs", true}, Case{"src/private/deep.rs", false},
                        Case{"src/main.rs", false}, Case{"src/bin/tool.rs", false}, Case{"tools/x.rs", true},
                        Case{"app.py", true}, Case{"nocrate/src/a.rs", true}})
    EXPECT_EQ(rust_module_is_public(*index, repo.path(c.path)), c.is_public) << c.path;

  // Without a readable lib.rs every module is private; a link leading out
  // of the repository is not read.
  std::filesystem::remove(repo.path("src/lib.rs"));
  // The index is the same one that answered true for this path above, so the answer has to come
  // from the file as it is at the time of the call, not from a text kept in the index.
  EXPECT_FALSE(rust_module_is_public(*index, repo.path("src/net/http.rs")));
  std::filesystem::create_symlink(outer.path() + "/Cargo.toml", repo.path("src/lib.rs"));
  EXPECT_FALSE(rust_module_is_public(*index, repo.path("src/net/http.rs")));
}

TEST(ImpactDriver, AnExpiredOrCancelledRunReportsItsLimitAndNoDefinitions) {
  TestRepo repo;
  repo.write("app/util.py", "def helper(x):\n    return x + 1\n");
  repo.write("app/a.py", "from app.util import helper\n\n\ndef use_a(v):\n    return helper(v)\n");
  repo.commit("init");
  // The edit stays uncommitted. The states below are computed without a range, so this difference
  // between the working tree and the commit is the change under analysis.
  repo.write("app/util.py", "def helper(x):\n    return x + 2\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  Result<ScoredState> state =
      compute_scored_state_core(repo.root(), ChangeSource::of_range(std::nullopt), {}, 0.6, ScoringMode::Ego, 60, true);
  ASSERT_TRUE(state.ok()) << state.error().message();
  // A complete report first: helper is the one changed definition and use_a its one caller.
  // Without it, the empty lists further down could also come from a change that has no impact.
  ImpactReport full = build_impact_report(*state, std::nullopt, std::nullopt, deadline);
  ASSERT_EQ(full.changed.size(), 1u);
  EXPECT_EQ(full.changed[0].callers.size(), 1u);
  EXPECT_TRUE(full.limits.empty());

  // The same state with a run that has expired.
  ResourceLimits limits;
  // A wall time of zero means the run has expired as soon as it is created, so the test needs no
  // waiting.
  limits.max_wall_secs = 0;
  RunPtr expired = RunState::create(limits, 60);
  // Hands over the source store of the old run and must come before the next assignment, which
  // replaces that run. The new run then differs in its expiry and not in the texts it can read.
  expired->attach_source_store(state->run->source_store());
  state->run = expired;
  // The deadline passed here is still the one set 60 seconds ahead, so the reported limit comes
  // from the expired run itself.
  ImpactReport late = build_impact_report(*state, std::nullopt, std::nullopt, deadline);
  EXPECT_TRUE(late.changed.empty());
  EXPECT_EQ(late.limits, (std::vector<LimitReason>{LimitReason::Deadline}));
  // No definitions are listed, but the report must not call itself empty: a reader would take an
  // analysis that was cut short for a change without impact.
  EXPECT_FALSE(late.empty);

  // The first state now carries the expired run, which would report its own limit, so cancellation
  // needs a state with a live run.
  Result<ScoredState> again =
      compute_scored_state_core(repo.root(), ChangeSource::of_range(std::nullopt), {}, 0.6, ScoringMode::Ego, 60, true);
  ASSERT_TRUE(again.ok());
  // Cancelled after the state is computed and before the report is built, so it is the report that
  // has to notice the flag.
  again->run->cancel_flag()->cancel();
  ImpactReport cancelled = build_impact_report(*again, std::nullopt, std::nullopt, deadline);
  EXPECT_TRUE(cancelled.changed.empty());
  EXPECT_EQ(cancelled.limits, (std::vector<LimitReason>{LimitReason::Cancelled}));
}

TEST(ImpactDriver, RemovedDefinitionsStaleReferencesAndUntrackedFilesByLongPaths) {
  // Paths and names past the short-string size: a table keeping a view of
  // a text freed meanwhile shows under the sanitizers.
  TestRepo repo;
  repo.write("application/utilities_module.py",
             "def helper_function_kept(x):\n    return x + 1\n\n\ndef removed_function_name(y):\n    return y\n");
  // Each function is called once, from a different caller. The import line names both but must not
  // add a caller, as the expected lists hold one entry each.
  repo.write("application/consumer_module.py",
             "from application.utilities_module import helper_function_kept, removed_function_name\n\n\n"
             "def use_removed_function(v):\n    return removed_function_name(v)\n\n\n"
             "def use_kept_function(v):\n    return helper_function_kept(v)\n");
  repo.write("documentation/setup_instructions.md", "# Setup\n");
  repo.write("documentation/index_page.md", "# Index\n\nSee [setup](setup_instructions.md) first.\n");
  // The test only imports the module and calls none of its functions. That import is enough for
  // the callers in consumer_module.py to be marked as tested.
  repo.write("tests/test_consumer_module_loads.py",
             "import application.consumer_module as consumer_module_alias\n\n\n"
             "def test_the_module_loads():\n    assert consumer_module_alias\n");
  repo.commit("init");
  // One write does two things: it changes the body of the first function and drops the second,
  // which is then reported with the kind "removed".
  repo.write("application/utilities_module.py", "def helper_function_kept(x):\n    return x + 2\n");
  std::filesystem::remove(repo.path("documentation/setup_instructions.md"));
  repo.write("application/untracked_module_file.py", "def fresh_function(z):\n    return z\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  Result<ScoredState> state =
      compute_scored_state_core(repo.root(), ChangeSource::of_range(std::nullopt), {}, 0.6, ScoringMode::Ego, 60, true);
  ASSERT_TRUE(state.ok()) << state.error().message();
  const ImpactReport report = build_impact_report(*state, std::nullopt, std::nullopt, deadline);
  // Only definitions that have callers enter this map, so a changed definition without any neither
  // appears here nor fails the comparison.
  std::map<std::string, std::vector<std::string>> callers;  // symbol (kind) -> caller paths, tested files marked
  for (const ChangedDefinition& d : report.changed)
    for (const ImpactCaller& c : d.callers)
      callers[d.symbol.value_or("") + " (" + d.kind + ")"].push_back(c.path + (c.file_tested ? " (tested)" : ""));
  EXPECT_EQ(callers, (std::map<std::string, std::vector<std::string>>{
                         {"helper_function_kept (function)", {"application/consumer_module.py (tested)"}},
                         {"removed_function_name (removed)", {"application/consumer_module.py (tested)"}}}));
  EXPECT_EQ(report.deleted_files, (std::vector<std::string>{"documentation/setup_instructions.md"}));
  EXPECT_EQ(report.untracked_files, (std::vector<std::string>{"application/untracked_module_file.py"}));
  EXPECT_EQ(report.stale_references, (std::vector<StaleReference>{{"documentation/index_page.md", 3,
                                                                   "documentation/setup_instructions.md", "deleted"}}));
}

TEST(ImpactRegistrations, JvmAnnotationsCountOnlyWhenImportedFromAFramework) {
  TestRepo repo;
  repo.write("Api.java", "x\n");
  repo.commit("init");
  // Builds a fresh state for each case, as only the import lines differ. They form a separate
  // chunk, so the import and the annotation have to be brought together across fragments of one
  // file.
  auto state_with = [&](const std::string& imports) {
    ScoredState state;
    state.root = repo.root();
    state.fragments = {
        frag(repo, "Api.java", 1, 3, FragmentKind::Chunk, std::nullopt, imports),
        frag(repo, "Api.java", 5, 12, FragmentKind::Class, "Api", "public class Api {\n"),
        frag(repo, "Api.java", 6, 9, FragmentKind::Function, "handle",
             "    @GetMapping(\"/x\")\n    @Transactional\n    public String handle() {\n    }\n"),
        frag(repo, "jobs.py", 1, 4, FragmentKind::Class, "Jobs", "@app.task\nclass Jobs:\n    def run(self):\n        pass\n"),
        frag(repo, "jobs.py", 3, 4, FragmentKind::Function, "run", "    def run(self):\n        pass\n"),
    };
    return state;
  };
  struct Case {
    const char* imports;
    std::optional<std::string> registered;
  };
  // An exact import and a wildcard import of the framework's package both count. The same simple
  // name from another package, or with no import at all, doesn't. @Transactional is never imported
  // here and so is never the answer.
  for (const Case& c : {Case{"import org.springframework.web.bind.annotation.GetMapping;\n", "GetMapping"},
                        Case{"import org.springframework.web.bind.annotation.*;\n", "GetMapping"},
                        Case{"import com.acme.GetMapping;\n", std::nullopt}, Case{"", std::nullopt}}) {
    ScoredState state = state_with(c.imports);
    std::unique_ptr<ImpactIndex> index = build_impact_index(state, false);
    EXPECT_EQ(framework_registration(*index, state.fragments[2]), c.registered) << c.imports;
    // A method without decorators takes its class's.
    EXPECT_EQ(framework_registration(*index, state.fragments[4]), "app.task");
  }
}

// The index's ordered definition tables against the plain loop over the
// fragments in their order: random labels, kinds and files, with repeated
// (label, file) pairs and one label in several languages.
TEST(ImpactIndexTables, DefinitionTablesMatchThePlainLoop) {
  TestRepo repo;
  repo.write("m.py", "x\n");
  repo.commit("init");
  std::mt19937 rng(28);
  const char* files[] = {"a.py", "b.py", "lib/c.rb", "d.go", "e.rs", "f.txt", "lib/a.py"};
  const char* names[] = {"run", "stop", "Point", "area", "__init__", "x", "main"};
  const FragmentKind kinds[] = {FragmentKind::Function, FragmentKind::Class, FragmentKind::Variable,
                                FragmentKind::Chunk, FragmentKind::Struct};
  for (int round = 0; round < 20; ++round) {
    ScoredState state;
    state.root = repo.root();
    // The last rounds are large enough for the tables to be filled side by side.
    const int count = round < 17 ? 1 + static_cast<int>(rng() % 60) : 600 + static_cast<int>(rng() % 400);
    for (int i = 0; i < count; ++i) {
      const uint32_t start = 1 + rng() % 40;
      std::optional<std::string> label;
      if (rng() % 5 != 0) label = names[rng() % std::size(names)];
      state.fragments.push_back(frag(repo, files[rng() % std::size(files)], start, start + rng() % 9,
                                     kinds[rng() % std::size(kinds)], label, "def f():\n    pass\n"));
    }
    std::unique_ptr<ImpactIndex> index = build_impact_index(state, false);
    std::map<std::pair<std::string, std::string>, uint64_t> counts;
    std::set<std::pair<std::string, std::string>> defined;
    std::map<std::string, std::set<std::string>> paths;
    for (const Fragment& f : state.fragments) {
      if (!f.label || !is_counted_definition_kind(f.kind)) continue;
      const std::string_view rel = index->rel(f);
      // Counts every fragment, repeats included, while the set below keeps one entry per label and
      // file. Two `run` functions in a.py and one in lib/a.py give a count of 3 for Python but
      // only two pairs.
      ++counts[{std::string(language_for_path(rel).value_or("")), *f.label}];
      defined.emplace(*f.label, rel);
      paths[*f.label].insert(std::string(rel));
    }
    // The index's tables, read back through its lookups.
    std::map<std::pair<std::string, std::string>, uint64_t> indexed_counts;
    // The keys come from the table and the values from the lookup. Comparing whole maps afterwards
    // finds a missing key, a surplus key and a wrong count alike. A key met twice is only assigned
    // the same count again.
    for (const DefinitionRecord& d : index->definitions_by_language)
      indexed_counts[{std::string(d.language), std::string(d.label)}] = index->definition_count(d.language, d.label);
    std::set<std::pair<std::string, std::string>> indexed_names;
    std::map<std::string, std::set<std::string>> indexed_paths;
    for (const DefinitionRecord& d : index->definitions_by_label) {
      EXPECT_TRUE(index->defines(d.label, d.path));
      indexed_names.emplace(d.label, d.path);
      // Asks by label alone and collects the files, so a lookup that returns too short or too long
      // a stretch of the ordered table shows up as a wrong set of paths.
      for (const DefinitionRecord& named : index->definitions_named(d.label))
        indexed_paths[std::string(d.label)].emplace(named.path);
    }
    EXPECT_EQ(indexed_counts, counts) << "round " << round;
    EXPECT_EQ(indexed_names, defined) << "round " << round;
    EXPECT_EQ(indexed_paths, paths) << "round " << round;
    // The sets above swallow repeated records, so only the size shows that the table holds exactly
    // one record for each label and file.
    EXPECT_EQ(index->definitions_by_label.size(), defined.size()) << "round " << round;
    EXPECT_FALSE(index->defines("no such name", "a.py"));
    EXPECT_TRUE(index->definitions_named("no such name").empty());
  }
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// A repository of one commit and an empty scored state rooted in it.
struct IndexedRepository {
  TestRepo repo;
  ScoredState state;
  IndexedRepository() {
    repo.write("m.py", "x\n");
    repo.commit("init");
    state.root = repo.root();
  }
};

// An index built for a run that has already stopped makes no table of every
// file (the report reads none of them then) but finds the same test
// fragments as a live run's index, which tell whether tests are known.
TEST(ImpactIndexTables, AStoppedRunMakesNoPerFileTablesButKeepsTheTestFragments) {
  IndexedRepository r;
  TestRepo& repo = r.repo;
  ScoredState& state = r.state;
  // app/a.py occurs twice, with another file's fragments in between. The per-file table has to
  // gather both, which is why two are expected for it further down.
  for (const char* file : {"app/a.py", "tests/test_a.py", "app/b.py", "app/a.py", "tests/test_b.py"})
    state.fragments.push_back(frag(repo, file, 1, 2, FragmentKind::Function, "f", "def f():\n    pass\n"));
  // Built before a run is assigned to the state, and serves as the live case.
  std::unique_ptr<ImpactIndex> live = build_impact_index(state, false);
  // Stops the test here if no test fragments are found; otherwise two empty lists could match
  // below and prove nothing.
  ASSERT_EQ(live->test_fragments.size(), 2u);

  ResourceLimits limits;
  limits.max_wall_secs = 0;
  state.run = RunState::create(limits, 60);
  // Makes sure the run counts as stopped before the index is built, since the missing tables below
  // are expected for that reason only.
  ASSERT_TRUE(run_stop_requested(*state.run));
  std::unique_ptr<ImpactIndex> stopped = build_impact_index(state, false);
  EXPECT_EQ(stopped->test_fragments, live->test_fragments);
  EXPECT_EQ(live->fragments_of("app/a.py").size(), 2u);
  EXPECT_TRUE(stopped->fragments_of("app/a.py").empty());
  EXPECT_TRUE(stopped->file_order.empty());
  EXPECT_TRUE(stopped->definitions_by_language.empty());
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Whether the diff touches a fragment: its lines overlap one of its file's
// hunks; a hunk without new lines (a deletion after line s) touches only a
// fragment that holds both s and s + 1.
TEST(ImpactIndexTables, TheDiffTouchesFragmentsWhoseLinesOverlapTheirFilesHunks) {
  IndexedRepository r;
  TestRepo& repo = r.repo;
  ScoredState& state = r.state;
  state.file_classifications =
      std::vector<ChangeRunTexts>{run_at("a.py", 5, 0, {}, {"gone"}), run_at("a.py", 10, 2, {"p", "q"})};
  struct Row {
    const char* file;
    uint32_t start, end;
    bool touched;
  };
  const Row rows[] = {{"a.py", 1, 5, false}, {"a.py", 5, 6, true},  {"a.py", 6, 9, false},
                      {"a.py", 9, 10, true}, {"a.py", 11, 20, true}, {"a.py", 12, 20, false},
                      {"b.py", 1, 20, false}};
  for (const Row& row : rows)
    state.fragments.push_back(frag(repo, row.file, row.start, row.end, FragmentKind::Function, "f", "x\n"));
  std::unique_ptr<ImpactIndex> index = build_impact_index(state, false);
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(fragment_touches_diff(*index, state.fragments[i].id), rows[i].touched)
        << rows[i].file << " " << rows[i].start << "-" << rows[i].end;
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// The hunks of the diff read their lines where the diff's runs keep them (a
// change of a million files copies none); an untracked file's hunk holds the
// lines read from it.
TEST(ImpactIndexTables, TheDiffsHunksReadTheirRunsLinesInPlace) {
  IndexedRepository r;
  // Written after the commit, so the file really is untracked. No diff is computed here, which is
  // why the test enters it in the change set by hand.
  r.repo.write("new.py", "a = 1\nb = 2\n");
  r.state.file_classifications = std::vector<ChangeRunTexts>{run_at("m.py", 1, 1, {"y"}, {"x"})};
  r.state.change_set.untracked_files = {r.repo.path("new.py")};
  std::unique_ptr<ImpactIndex> index = build_impact_index(r.state, false);
  ASSERT_EQ(index->hunks.size(), 2u);
  // Comparing addresses, not contents, is what shows that nothing was copied. It also means the
  // state must outlive the index, and its runs must not be changed while the index is in use.
  EXPECT_EQ(index->hunks[0].added.lines().data(), r.state.file_classifications[0].added.data());
  EXPECT_EQ(index->hunks[0].removed.lines().data(), r.state.file_classifications[0].removed.data());
  EXPECT_EQ(std::vector<std::string>(index->hunks[1].added.begin(), index->hunks[1].added.end()),
            (std::vector<std::string>{"a = 1", "b = 2"}));
  // The span gives the first and the last line, both included: a new file of two lines covers 1 to
  // 2.
  EXPECT_EQ(index->hunks[1].span(), (std::pair<uint32_t, uint32_t>{1, 2}));
}

}  // namespace
}  // namespace quorvel
