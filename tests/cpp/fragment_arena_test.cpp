// Fragments whose texts and identifier lists are pooled in a thread's arena:
// every part stays readable for as long as any holder keeps the fragment (a
// copy or a move out of the list, the scope and the graph that made it), and
// the arena goes with the last part placed in it (the sanitized build checks
// both: a part read after its chunk was freed, a chunk never freed).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analytics/project_build.h"
#include "discovery/file_discovery.h"
#include "fragmentation/driver.h"
#include "git_test_repo.h"
#include "parsers/fragment_make.h"
#include "pipeline/analysis.h"
#include "types/fragment_arena.h"

using namespace quorvel;

namespace {

struct Made {
  std::string content;
  std::string label;
  std::vector<std::string> identifiers;  // in the list's order
};

Made made(const Fragment& f) {
  Made m{std::string(*f.content), f.label.value_or(""), {}};
  for (std::string_view w : *f.identifiers) m.identifiers.emplace_back(w);
  return m;
}

}  // namespace

TEST(FragmentArena, PooledPartsLiveAsLongAsTheirLastHolder) {
  // How the fragment is kept once the list that made it and the arena's
  // scope are gone.
  struct Row {
    const char* name;
    std::function<Fragment(std::vector<Fragment>&)> keep;
  };
  const std::vector<Row> rows = {
      {"copy", [](std::vector<Fragment>& list) { return list[1]; }},
      {"move", [](std::vector<Fragment>& list) { return std::move(list[1]); }},
      {"copy of a moved copy",
       [](std::vector<Fragment>& list) {
         Fragment first = list[1];
         Fragment second = std::move(first);
         return Fragment(second);
       }},
      {"moved list", [](std::vector<Fragment>& list) { return std::vector<Fragment>(std::move(list))[1]; }},
  };
  const std::string long_label(40, 'n');  // beyond the short-string buffer
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FragmentArena* arena = nullptr;
    std::optional<Fragment> kept;
    Made expected;
    {
      FragmentArenaScope scope;
      arena = &scope.arena();
      arena->retain();  // watched by the test
      std::vector<Fragment> list;
      const SharedText path = make_fragment_path("pkg/a_rather_long_module_path.py");
      list.push_back(make_fragment(path, 1, 2, "def first_function():\n    return 1\n", FragmentKind::Function,
                                   "first_function"));
      list.push_back(make_fragment(path, 4, 6,
                                   "def second_function(argument):\n    value = argument * 2\n    return value\n",
                                   FragmentKind::Function, long_label));
      EXPECT_EQ(current_fragment_arena(), arena);
      EXPECT_GT(arena->holders(), 1u);
      expected = made(list[1]);
      kept = row.keep(list);
    }
    EXPECT_EQ(current_fragment_arena(), nullptr);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->path(), "pkg/a_rather_long_module_path.py");
    EXPECT_EQ(kept->start_line(), 4u);
    const Made now = made(*kept);
    EXPECT_EQ(now.content, expected.content);
    EXPECT_EQ(now.label, long_label);
    EXPECT_EQ(now.identifiers, expected.identifiers);
    EXPECT_TRUE(kept->identifiers->contains("argument"));
    EXPECT_FALSE(kept->identifiers->contains("first_function"));
    EXPECT_TRUE(arena->holds(kept->content->data()));
    // The path as well: its block and its characters up to the terminator.
    const std::string_view path = kept->path();
    EXPECT_TRUE(arena->holds(kept->id.path.get()));
    EXPECT_TRUE(arena->holds(path.data()) && arena->holds(path.data() + path.size()));
    EXPECT_EQ(path.data()[path.size()], '\0');
    EXPECT_GT(arena->holders(), 1u);  // the kept fragment's parts
    kept.reset();
    EXPECT_EQ(arena->holders(), 1u);  // the test's own hold only
    arena->release();
  }
}

TEST(FragmentArena, NestedScopesAndUnpooledTexts) {
  EXPECT_EQ(current_fragment_arena(), nullptr);
  SharedText outer_text;
  std::vector<Fragment> parsed;
  {
    FragmentArenaScope outer;
    {
      FragmentArenaScope inner;
      EXPECT_EQ(current_fragment_arena(), &inner.arena());
    }
    EXPECT_EQ(current_fragment_arena(), &outer.arena());
    outer_text = make_fragment_content("made in the outer arena, past the short buffer");
    // A changed file parsed on this thread: its fragments' path is placed
    // in the arena too.
    RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    parsed = fragment_file({"pkg/parsed_in_the_outer_arena.py", "def helper():\n    return 1\n"}, "", true,
                           HunkIndex(), *run);
    ASSERT_FALSE(parsed.empty());
    const std::string_view path = parsed.front().path();
    EXPECT_TRUE(outer.arena().holds(parsed.front().id.path.get()));
    EXPECT_TRUE(outer.arena().holds(path.data()) && outer.arena().holds(path.data() + path.size()));
  }
  EXPECT_EQ(*outer_text, "made in the outer arena, past the short buffer");
  EXPECT_EQ(parsed.front().path(), "pkg/parsed_in_the_outer_arena.py");
  // Without a scope the texts are blocks of their own, as before.
  const Fragment plain = make_fragment(make_fragment_path("b.py"), 1, 1, "x = value\n", FragmentKind::Chunk);
  EXPECT_EQ(*plain.content, "x = value\n");
  EXPECT_TRUE(plain.identifiers->contains("value"));
}

// A content made under an arena lies wholly in its chunks, block and
// characters (NUL-terminated, as a string's), reads as one made without an
// arena, and outlives the scope for as long as it is held.
TEST(FragmentArena, ContentsLieWhollyInTheArena) {
  struct Row {
    const char* name;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"empty", ""},
      {"short", "x = 1\n"},
      {"past the short buffer", "def helper(argument):\n    return argument * 2\n"},
      {"larger than a first chunk", std::string(40 << 10, 'a') + "\n"},
      {"larger than a largest chunk", std::string((1 << 20) + 3, 'b')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FragmentArena* arena = nullptr;
    SharedText pooled;
    {
      FragmentArenaScope scope;
      arena = &scope.arena();
      arena->retain();  // watched by the test
      make_fragment_content("a text made before, so that the next is not the chunk's first");
      pooled = make_fragment_content(row.text);
      EXPECT_TRUE(arena->holds(pooled.get()));
      if (!row.text.empty()) {
        EXPECT_TRUE(arena->holds(pooled->data()));
        EXPECT_TRUE(arena->holds(pooled->data() + pooled->size()));
      }
    }
    const SharedText plain = make_fragment_content(row.text);
    EXPECT_FALSE(arena->holds(plain.get()));
    EXPECT_FALSE(arena->holds(plain->data()));
    for (const SharedText& t : {pooled, plain}) {
      EXPECT_EQ(t->view(), row.text);
      EXPECT_EQ(std::string(t->begin(), t->end()), row.text);
      EXPECT_EQ(t->size(), row.text.size());
      EXPECT_EQ(t->empty(), row.text.empty());
      EXPECT_EQ(t->data()[t->size()], '\0');
    }
    EXPECT_EQ(*pooled, *plain);
    EXPECT_EQ(*pooled <=> *plain, std::strong_ordering::equal);
    EXPECT_EQ(*pooled <=> row.text + "~", std::strong_ordering::less);
    EXPECT_EQ(*make_shared_text(std::string_view(row.text)), *pooled);
    EXPECT_EQ(arena->holders(), 2u);  // the test's hold and the pooled text's
    pooled.reset();
    EXPECT_EQ(arena->holders(), 1u);
    arena->release();
  }
}

// A project's fragments are pooled: they read as the separately made ones,
// a fragment copied out of the graph outlives it, and a build stopped before
// it starts or after it fragmented frees what it made.
TEST(FragmentArena, ProjectFragmentsOutliveTheGraph) {
  git_testing::TestRepo repo;
  repo.write("pkg/a.py", "from pkg.b import helper\n\n\ndef run_everything():\n    return helper()\n");
  repo.write("pkg/b.py", "def helper():\n    return 1\n");
  repo.write("README.md", "# Project\n\nStart with `run_everything` in pkg/a.py.\n");
  repo.commit("init");

  std::vector<Fragment> kept;
  std::string root;
  {
    Result<ProjectGraph> built = build_project_graph(repo.root());
    ASSERT_TRUE(built);
    kept = built->fragments;
    root = built->root_dir;
  }
  std::vector<std::string> files;
  std::vector<Fragment> separate;
  {
    RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    CurrentRunGuard installed(run);
    FragmentIdSet seen;
    files = discover_files(root, {}, {}, run);
    separate = load_and_fragment_files(files, root, {}, seen, nullptr, false, *run, {}, 0, nullptr,
                                       SeenIds::ConsultOnly, FragmentTexts::Separate);
  }
  ASSERT_EQ(files.size(), 3u);
  ASSERT_EQ(kept.size(), separate.size());
  ASSERT_FALSE(kept.empty());
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].id, separate[i].id);
    EXPECT_EQ(kept[i].path(), separate[i].path());
    EXPECT_EQ(*kept[i].content, *separate[i].content);
    EXPECT_EQ(kept[i].label, separate[i].label);
    EXPECT_EQ(std::vector<std::string_view>(kept[i].identifiers->begin(), kept[i].identifiers->end()),
              std::vector<std::string_view>(separate[i].identifiers->begin(), separate[i].identifiers->end()));
  }

  // A pooled load under a run cancelled part-way (after the first file) and
  // one cancelled before it starts: what they made goes cleanly.
  for (const bool from_start : {true, false}) {
    SCOPED_TRACE(from_start ? "cancelled at the start" : "cancelled part-way");
    RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    CurrentRunGuard installed(run);
    if (from_start) run->cancel_flag()->cancel();
    FragmentIdSet seen;
    std::vector<Fragment> some = load_and_fragment_files({files[1]}, root, {}, seen, nullptr, false, *run,
                                                         {}, 0, nullptr, SeenIds::ConsultOnly, FragmentTexts::Pooled);
    run->cancel_flag()->cancel();
    std::vector<Fragment> more = load_and_fragment_files({files[2]}, root, {}, seen, nullptr, false, *run,
                                                         {}, 0, nullptr, SeenIds::ConsultOnly, FragmentTexts::Pooled);
    EXPECT_TRUE(more.empty());
    if (from_start) EXPECT_TRUE(some.empty());
    else ASSERT_FALSE(some.empty());
    const std::vector<Fragment> copies = some;
    some.clear();
    for (const Fragment& f : copies) EXPECT_FALSE(f.content->empty());
  }
}

// An analysis pools its changed files' fragments: the state holds an arena
// until it goes. A file over the pooling size keeps blocks of its own (its
// cap may drop most of what its parse makes), so that no arena outlives the
// load for it.
TEST(FragmentArena, AnAnalysisPoolsTheFragmentsOfItsSmallChangedFiles) {
  auto module = [](int functions, int edit) {
    std::string text;
    for (int k = 0; k < functions; ++k)
      text += "def function_" + std::to_string(k) + "(value):\n    return value + " + std::to_string(k + edit) + "\n\n\n";
    return text;
  };
  struct Row {
    const char* name;
    int functions;
    bool pooled;
  };
  for (const Row& row : {Row{"small", 20, true}, Row{"large, capped", 2500, false}}) {
    SCOPED_TRACE(row.name);
    git_testing::TestRepo repo;
    repo.write("pkg/a.py", module(row.functions, 0));
    repo.commit("one");
    repo.write("pkg/a.py", module(row.functions, 1));
    repo.commit("two");
    ASSERT_EQ(row.pooled, module(row.functions, 1).size() < (size_t{64} << 10));
    const size_t before = FragmentArena::live();
    {
      auto state = compute_scored_state_core(repo.root(), ChangeSource::of_range("HEAD~1..HEAD"), {}, 0.6,
                                             ScoringMode::Ego, 60, false);
      ASSERT_TRUE(state.ok()) << state.error().message();
      ASSERT_FALSE(state->fragments.empty());
      EXPECT_EQ(*state->fragments.front().content, "def function_0(value):\n    return value + 1\n");
      EXPECT_EQ(FragmentArena::live() > before, row.pooled);
    }
    EXPECT_EQ(FragmentArena::live(), before);
  }
}
