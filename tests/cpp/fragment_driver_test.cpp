// The parser registry and the file fragmentation driver: which parser takes a
// file, batched reading under the run's polls and byte budget, the per-file
// caps (changed, generated, ordinary) with the fragments that touch the change
// always kept, the excerpts of generated files, the limits recorded, and an
// output order that does not depend on the number of worker threads.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core_test_env.h"
#include "fragmentation/driver.h"
#include "fragmentation/path_key.h"
#include "git/cat_file.h"
#include "parsers/fragment_make.h"
#include "parsers/registry.h"
#include "parsers/token_count.h"
#include "resource/cancel.h"
#include "resource/run_state.h"
#include "resource/settings.h"
#include "source/source_store.h"
#include "git_test_repo.h"

using namespace quorvel;
using quorvel::testing_env::ScopedEnv;
using quorvel::git_testing::TestRepo;

namespace {

using Range = std::tuple<FragmentKind, uint32_t, uint32_t>;

std::vector<Range> ranges_of(const std::vector<Fragment>& fragments) {
  std::vector<Range> out;
  for (const Fragment& f : fragments) out.emplace_back(f.kind, f.start_line(), f.end_line());
  return out;
}

// A markdown document whose sections span the given numbers of lines (a
// heading and span - 1 body lines each), without a final newline so that the
// last section spans exactly its number. Returns the text and each section's
// first line.
struct Sections {
  std::string text;
  std::vector<uint32_t> starts;
};
Sections markdown_sections(const std::vector<uint32_t>& spans) {
  Sections s;
  uint32_t line = 1;
  for (size_t i = 0; i < spans.size(); ++i) {
    s.starts.push_back(line);
    if (i) s.text += '\n';
    s.text += "# s" + std::to_string(i);
    for (uint32_t k = 1; k < spans[i]; ++k) s.text += "\nbody" + std::to_string(i) + "x" + std::to_string(k);
    line += spans[i];
  }
  return s;
}

// Limits set here, not read from the environment.
RunPtr new_run(uint64_t wall_secs = 300, uint64_t max_source_bytes = ResourceLimits{}.max_source_bytes) {
  ResourceLimits limits;
  limits.max_wall_secs = wall_secs;
  limits.max_source_bytes = max_source_bytes;
  return RunState::create(limits, RunState::kNoBudget);
}

// Runs `fn` where the worker pool (and so the batch size) has `threads`
// threads.
template <class Fn>
auto with_threads(int threads, Fn&& fn) {
  tbb::task_arena arena(threads);
  return arena.execute(fn);
}

std::set<std::string> paths_of(const std::vector<Fragment>& fragments) {
  std::set<std::string> out;
  for (const Fragment& f : fragments) out.emplace(f.path());
  return out;
}

class FragmentDriver : public ::testing::Test {
 protected:
  void SetUp() override { set_thread_child_timeout_secs(60); }

  std::vector<Fragment> load(const std::vector<std::string>& paths, RunState& run, bool changed = false,
                             const std::vector<DiffHunk>& hunks = {}, size_t files_per_batch = 0) {
    FragmentIdSet seen;
    return load_and_fragment_files(paths, repo_.root(), {}, seen, nullptr, changed, run, hunks, files_per_batch);
  }

  ScopedEnv no_countdown_{"QUORVEL_TEST_DEADLINE_AFTER_POLLS", std::nullopt};
  TestRepo repo_;
};

const char* kPython =
    "import os\n"
    "\n"
    "\n"
    "def helper(x):\n"
    "    return x + 1\n"
    "\n"
    "\n"
    "def main():\n"
    "    print(helper(1))\n";

const char* kGo =
    "package main\n"
    "\n"
    "func Add(a, b int) int {\n"
    "\treturn a + b\n"
    "}\n";

const char* kJs = "function greet(name) {\n  return 'hi ' + name;\n}\n";

}  // namespace

// ---- The registry ----

TEST(ParserRegistry, FirstParserThatYieldsAFragmentWins) {
  struct Case {
    const char* path;
    const char* text;
    std::vector<Range> expected;
  };
  const Case cases[] = {
      // Markdown: one section per heading, the lines above the first a chunk.
      {"README.md", "intro\n# One\nbody\n## Two\nmore",
       {{FragmentKind::Section, 2, 3}, {FragmentKind::Section, 4, 5}, {FragmentKind::Chunk, 1, 1}}},
      // Markdown without a heading falls through to the generic parser.
      {"notes.MD", "plain\ntext", {{FragmentKind::Chunk, 1, 2}}},
      // TOML with two tables: the configuration parser, not one generic window;
      // the keys above the first table a chunk.
      {"Cargo.toml", "top = 1\n[a]\nx = 1\n\n[b]\ny = 2",
       {{FragmentKind::Chunk, 2, 3}, {FragmentKind::Chunk, 5, 6}, {FragmentKind::Chunk, 1, 1}}},
      // Any other text: generic windows over the whole file.
      {"notes.txt", "a\nb\n", {{FragmentKind::Chunk, 1, 2}}},
      // Blank texts yield nothing from any parser.
      {"blank.txt", "  \n\t\n", {}},
      {"empty.py", "", {}},
      {"blank.md", "\n\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ranges_of(parse_with_registry(make_shared_text(c.path), c.text)), c.expected) << c.path;
  }
}

TEST(ParserRegistry, CodeGoesToTheTreeSitterStrategy) {
  std::vector<Fragment> fragments = parse_with_registry(make_shared_text("src/app.py"), kPython);
  ASSERT_FALSE(fragments.empty());
  std::vector<std::pair<uint32_t, uint32_t>> functions;
  for (const Fragment& f : fragments) {
    EXPECT_EQ(f.path(), "src/app.py");
    if (f.kind == FragmentKind::Function) functions.emplace_back(f.start_line(), f.end_line());
  }
  EXPECT_EQ(functions, (std::vector<std::pair<uint32_t, uint32_t>>{{4, 5}, {8, 9}}));
  // All fragments share one path string.
  for (const Fragment& f : fragments) EXPECT_EQ(f.id.path.get(), fragments.front().id.path.get());
}

// ---- Reading and order ----

TEST_F(FragmentDriver, ReadsFilesInTheOrderGivenAndCountsWhatItRead) {
  repo_.write("b.go", kGo);
  repo_.write("a.py", kPython);
  repo_.write("doc.md", "# T\ntext\n");
  repo_.write("conf.toml", "[a]\nx = 1\n[b]\ny = 2\n");
  repo_.write("logo.png", "not really a png\n");
  repo_.write("bin.txt", std::string("a\0b", 3));
  RunPtr run = new_run();
  const std::vector<std::string> paths = {"b.go", "missing.py", "a.py", "logo.png", "doc.md", "bin.txt",
                                          repo_.path("conf.toml")};
  std::vector<Fragment> fragments = with_threads(2, [&] { return load(paths, *run); });

  // File order as given; the paths are the fragment paths as given.
  std::vector<std::string> order;
  for (const Fragment& f : fragments) {
    if (order.empty() || order.back() != f.path()) order.emplace_back(f.path());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"b.go", "a.py", "doc.md", repo_.path("conf.toml")}));
  CountersSnapshot counters = run->counters_snapshot();
  EXPECT_EQ(counters.parsed_files, 4u);
  EXPECT_EQ(counters.source_bytes, std::string(kGo).size() + std::string(kPython).size() + 9 + 20);
  // Missing, binary-named and binary-content files are skipped without a record.
  EXPECT_TRUE(run->limit_reasons().empty());
  EXPECT_FALSE(run->is_expired());
  for (const Fragment& f : fragments) EXPECT_EQ(f.token_count, 0u) << f.path();
}

TEST_F(FragmentDriver, OutputOrderDoesNotDependOnThreadCount) {
  std::vector<std::string> paths;
  for (int i = 0; i < 7; ++i) {
    const std::string n = std::to_string(i);
    repo_.write("pkg" + n + "/m.py", std::string(kPython) + "\n\ndef extra" + n + "():\n    return " + n + "\n");
    repo_.write("pkg" + n + "/m.go", kGo);
    repo_.write("pkg" + n + "/m.js", kJs);
    repo_.write("pkg" + n + "/README.md", markdown_sections({3, 1, 4, 2}).text);
    for (const char* f : {"/m.py", "/m.go", "/m.js", "/README.md"}) paths.push_back("pkg" + n + f);
  }
  auto signature = [&](int threads, size_t files_per_batch) {
    RunPtr run = new_run();
    std::vector<std::tuple<std::string, uint32_t, uint32_t, std::string>> out;
    for (const Fragment& f : with_threads(threads, [&] { return load(paths, *run, false, {}, files_per_batch); }))
      out.emplace_back(f.path(), f.start_line(), f.end_line(), *f.content);
    return out;
  };
  const auto one = signature(1, 0);
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(paths_of(load(paths, *new_run())).size(), paths.size());
  for (int threads : {2, 3, 8}) EXPECT_EQ(signature(threads, 0), one) << threads << " threads";
  for (size_t batch : {5, 100}) EXPECT_EQ(signature(3, batch), one) << batch << " files per batch";
}

TEST_F(FragmentDriver, SeenSetDropsFragmentsAlreadyReturned) {
  repo_.write("a.py", kPython);
  RunPtr run = new_run();
  FragmentIdSet seen;
  std::vector<Fragment> first =
      load_and_fragment_files({"a.py", "a.py"}, repo_.root(), {}, seen, nullptr, false, *run, {});
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.size(), parse_with_registry(make_shared_text("a.py"), kPython).size());
  EXPECT_EQ(seen.size(), first.size());
  EXPECT_TRUE(load_and_fragment_files({"a.py"}, repo_.root(), {}, seen, nullptr, true, *run, {}).empty());
}

// A second load checked against the first's fragments afterwards gives what
// a load that consults the first's ids gives: the files both loads read lose
// their repeated fragments, the others keep theirs, in order; ids compare by
// path text, not by the object that holds it.
TEST_F(FragmentDriver, FragmentsWithIdsOfAnEarlierLoadAreDropped) {
  for (const char* name : {"a.py", "b.py", "c.py"}) repo_.write(name, kPython);
  RunPtr run = new_run();
  FragmentIdSet none;
  const std::vector<Fragment> changed =
      load_and_fragment_files({"b.py"}, repo_.root(), {}, none, nullptr, true, *run, {}, 0, nullptr,
                              SeenIds::ConsultOnly);
  ASSERT_FALSE(changed.empty());
  FragmentIdSet seen;
  for (const Fragment& f : changed) seen.insert(f.id);
  const std::vector<std::string> discovered = {"a.py", "b.py", "c.py"};
  const std::vector<Fragment> want =
      load_and_fragment_files(discovered, repo_.root(), {}, seen, nullptr, false, *run, {}, 0, nullptr,
                              SeenIds::ConsultOnly);
  std::vector<Fragment> got =
      load_and_fragment_files(discovered, repo_.root(), {}, none, nullptr, false, *run, {}, 0, nullptr,
                              SeenIds::ConsultOnly);
  ASSERT_EQ(got.size(), want.size() + changed.size());
  drop_fragments_with_ids_of(got, changed);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << i;
    EXPECT_NE(got[i].path(), "b.py");
  }
  // Either side empty: nothing changes.
  std::vector<Fragment> empty;
  drop_fragments_with_ids_of(empty, changed);
  EXPECT_TRUE(empty.empty());
  drop_fragments_with_ids_of(got, {});
  EXPECT_EQ(got.size(), want.size());
}

// Known ids are dropped as one walk over the files in order would drop them
// (a path given twice, ids the caller has seen, a file's own repeats); `seen`
// gains the ids returned unless the call only consults it.
TEST_F(FragmentDriver, KnownIdsAreDroppedAsInFileOrder) {
  const std::map<std::string, std::string> texts = {
      {"a.py", kPython}, {"b.go", kGo}, {"c.js", kJs}, {"d.py", std::string(kPython) + "\n\ndef more():\n    return 2\n"}};
  for (const auto& [path, text] : texts) repo_.write(path, text);
  const std::vector<std::string> paths = {"a.py", "b.go", "a.py", "d.py", "c.js", "d.py", "b.go"};
  FragmentIdSet before;
  before.insert(parse_with_registry(make_shared_text("b.go"), kGo).front().id);

  // The walk in file order, over each file's fragments as the driver makes them.
  RunPtr reference_run = new_run();
  FragmentIdSet reference_seen = before;
  std::vector<std::tuple<std::string, uint32_t, uint32_t>> want;
  for (const std::string& path : paths) {
    const BatchItem item{path, texts.at(path)};
    for (const Fragment& f : fragment_file(item, repo_.root(), false, HunkIndex(), *reference_run))
      if (reference_seen.insert(f.id).second) want.emplace_back(f.path(), f.start_line(), f.end_line());
  }
  ASSERT_GT(want.size(), 4u);

  // A changed-file call reads every file even once its run has stopped (a
  // candidate call would read none).
  for (const bool stopped : {false, true}) {
    for (SeenIds mode : {SeenIds::Record, SeenIds::ConsultOnly}) {
      for (int threads : {1, 4}) {
        RunPtr run = new_run(stopped ? 0 : 300);
        FragmentIdSet seen = before;
        std::vector<std::tuple<std::string, uint32_t, uint32_t>> got;
        for (const Fragment& f : with_threads(threads, [&] {
               return load_and_fragment_files(paths, repo_.root(), {}, seen, nullptr, stopped, *run, {}, 0, nullptr,
                                               mode);
             }))
          got.emplace_back(f.path(), f.start_line(), f.end_line());
        EXPECT_EQ(got, want) << threads << " threads";
        const bool records = mode == SeenIds::Record;
        EXPECT_EQ(seen.size(), records ? before.size() + want.size() : before.size()) << threads << " threads";
      }
    }
  }
}

// Paths given in ascending order are distinct, but two of them can still
// read alike once their invalid bytes are replaced: their fragments' ids then
// meet, and the second file's are dropped, whichever call mode and order.
TEST_F(FragmentDriver, AscendingPathsThatReadAlikeKeepTheirOwnIds) {
  // Two names that are the same text once decoded lossily are two files:
  // each keeps its fragments, under its own bytes.
  const std::vector<std::string> names = {"m\xFE.py", "m\xFF.py", "z.py"};
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    repo_.write(name, kPython);
    paths.push_back(repo_.path(name));
  }
  const size_t per_file = load({paths[2]}, *new_run()).size();
  ASSERT_GT(per_file, 0u);
  for (SeenIds mode : {SeenIds::Record, SeenIds::ConsultOnly}) {
    for (FragmentTexts texts : {FragmentTexts::Separate, FragmentTexts::Pooled}) {
      RunPtr run = new_run();
      FragmentIdSet seen;
      const std::vector<Fragment> got =
          load_and_fragment_files(paths, repo_.root(), {}, seen, nullptr, false, *run, {}, 0, nullptr, mode, texts);
      EXPECT_EQ(got.size(), 3 * per_file);
      EXPECT_EQ(paths_of(got), (std::set<std::string>(paths.begin(), paths.end())));
    }
  }
}

// ---- Limits met while reading ----

TEST_F(FragmentDriver, NonUtf8TextIsKeptAndRecordedUnderItsRelativePath) {
  repo_.write("latin.txt", "caf\xE9 au lait\n");
  repo_.write("sub/latin.py", "x = '\xFF'\n");
  RunPtr run = new_run();
  std::vector<Fragment> fragments = load({"latin.txt", repo_.path("sub/latin.py")}, *run);
  EXPECT_EQ(paths_of(fragments), (std::set<std::string>{"latin.txt", repo_.path("sub/latin.py")}));
  EXPECT_NE(fragments.front().content->view().find("caf\xEF\xBF\xBD au"), std::string::npos);
  EXPECT_EQ(run->limited_files(), (std::vector<LimitedFile>{{"latin.txt", LimitReason::NonUtf8Content},
                                                            {"sub/latin.py", LimitReason::NonUtf8Content}}));
}

TEST_F(FragmentDriver, OversizedFileAtARevisionIsRecordedAndSkipped) {
  const uint64_t cap = default_limits().max_file_bytes;
  repo_.write("big.txt", std::string(cap, 'a') + "\n");
  repo_.write("edge.txt", std::string(cap - 1, 'b') + "\n");
  repo_.write("small.py", kPython);
  repo_.commit("files");
  // A run reading a revision, as the pipeline sets it up: the store on the
  // run, the run on the thread, the batch reader handed in.
  RunPtr run = new_run();
  std::shared_ptr<SourceStore> store = RevisionReader::for_range(repo_.root(), "HEAD..HEAD");
  ASSERT_TRUE(store);
  run->attach_source_store(store);
  CurrentRunGuard guard(run);
  CatFileSession session(repo_.root());
  const std::vector<std::string> revisions = {"HEAD"};
  FragmentIdSet seen;

  std::vector<Fragment> candidates = load_and_fragment_files({"big.txt", "edge.txt", "small.py"}, repo_.root(),
                                                             revisions, seen, &session, false, *run, {});
  EXPECT_EQ(paths_of(candidates), (std::set<std::string>{"edge.txt", "small.py"}));
  EXPECT_EQ(run->limited_files(), (std::vector<LimitedFile>{{"big.txt", LimitReason::FileTooLarge}}));

  // The changed-file cap is larger: the same file is read.
  std::vector<Fragment> changed =
      load_and_fragment_files({repo_.path("big.txt")}, repo_.root(), revisions, seen, &session, true, *run, {});
  EXPECT_EQ(paths_of(changed), (std::set<std::string>{repo_.path("big.txt")}));
}

TEST_F(FragmentDriver, OversizedWorkingTreeFileIsSkippedAndRecorded) {
  // Left out, but reported: coverage must not read "complete" for it.
  repo_.write("big.txt", std::string(default_limits().max_file_bytes + 1, 'a'));
  RunPtr run = new_run();
  EXPECT_TRUE(load({"big.txt"}, *run).empty());
  EXPECT_EQ(run->limited_files(), (std::vector<LimitedFile>{{"big.txt", LimitReason::FileTooLarge}}));
  // Under the larger changed-file cap it is read.
  RunPtr changed_run = new_run();
  EXPECT_EQ(paths_of(load({"big.txt"}, *changed_run, true)), (std::set<std::string>{"big.txt"}));
  EXPECT_TRUE(changed_run->limit_reasons().empty());
}

// ---- Polls and the byte budget ----

TEST_F(FragmentDriver, ExpiredRunReadsNoCandidatesButEveryChangedFile) {
  repo_.write("a.py", kPython);
  repo_.write("b.go", kGo);
  RunPtr run = new_run(/*wall_secs=*/0);
  EXPECT_TRUE(load({"a.py", "b.go"}, *run).empty());
  EXPECT_TRUE(run->has_reason(LimitReason::Deadline));
  EXPECT_TRUE(run->is_expired());
  EXPECT_EQ(run->counters_snapshot().parsed_files, 0u);

  std::vector<Fragment> changed = load({"a.py", "b.go"}, *run, true);
  EXPECT_EQ(paths_of(changed), (std::set<std::string>{"a.py", "b.go"}));
  EXPECT_EQ(run->counters_snapshot().parsed_files, 2u);
}

// A stopped run still reads the first 256 changed files from where it
// stopped, but no more: a change of 100,000 files is not read after its
// deadline or its cancel.
TEST_F(FragmentDriver, StoppedRunReadsAFewChangedFilesOnly) {
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%03d.py", i);
    paths.emplace_back(name);
    repo_.write(paths.back(), "def f" + std::to_string(i) + "():\n    return 1\n");
  }
  const std::set<std::string> first(paths.begin(), paths.begin() + 256);
  auto flag = std::make_shared<CancelFlag>();
  RunPtr cancelled;
  {
    CancelTokenScope scope(flag);
    cancelled = new_run();
  }
  flag->cancel();
  struct Row {
    const char* what;
    RunPtr run;
    int threads;
  };
  for (const Row& row : {Row{"expired", new_run(0), 1}, Row{"expired", new_run(0), 4}, Row{"cancelled", cancelled, 2}}) {
    SCOPED_TRACE(std::string(row.what) + ", " + std::to_string(row.threads) + " threads");
    const uint64_t before = row.run->counters_snapshot().parsed_files;
    std::vector<Fragment> changed = with_threads(row.threads, [&] { return load(paths, *row.run, true); });
    EXPECT_EQ(paths_of(changed), first);
    EXPECT_EQ(row.run->counters_snapshot().parsed_files - before, 256u);
  }
  // A run that does not stop reads them all.
  EXPECT_EQ(paths_of(with_threads(2, [&] { return load(paths, *new_run(), true); })).size(), 300u);
}

TEST_F(FragmentDriver, DeadlineBetweenBatchesKeepsTheBatchesAlreadyRead) {
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back("f" + std::to_string(i) + ".py");
    repo_.write(paths.back(), kPython);
  }
  // The countdown lets one poll pass: the first batch of two is read, the
  // poll before the second finds the run past its deadline.
  RunPtr run;
  {
    ScopedEnv countdown("QUORVEL_TEST_DEADLINE_AFTER_POLLS", "1");
    run = new_run();
  }
  std::vector<Fragment> fragments = with_threads(2, [&] { return load(paths, *run); });
  EXPECT_EQ(paths_of(fragments), (std::set<std::string>{"f0.py", "f1.py"}));
  EXPECT_TRUE(run->has_reason(LimitReason::Deadline));
  EXPECT_TRUE(run->is_expired());
  EXPECT_EQ(run->counters_snapshot().parsed_files, 2u);

  // A batch size given by the caller: the first batch holds three files.
  {
    ScopedEnv countdown("QUORVEL_TEST_DEADLINE_AFTER_POLLS", "1");
    run = new_run();
  }
  fragments = with_threads(2, [&] { return load(paths, *run, false, {}, 3); });
  EXPECT_EQ(paths_of(fragments), (std::set<std::string>{"f0.py", "f1.py", "f2.py"}));
}

TEST_F(FragmentDriver, CancelledRunReadsNothing) {
  repo_.write("a.py", kPython);
  auto flag = std::make_shared<CancelFlag>();
  RunPtr run;
  {
    CancelTokenScope scope(flag);
    run = new_run();
  }
  flag->cancel();
  EXPECT_TRUE(load({"a.py"}, *run).empty());
  EXPECT_EQ(run->limit_reasons(), std::vector<LimitReason>{LimitReason::Cancelled});
}

TEST_F(FragmentDriver, TotalByteLimitStopsReadingWithoutExpiringTheRun) {
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back("f" + std::to_string(i) + ".txt");
    repo_.write(paths.back(), "more than ten bytes " + std::to_string(i) + "\n");
  }
  RunPtr run = new_run(300, /*max_source_bytes=*/10);
  std::vector<Fragment> fragments = with_threads(2, [&] { return load(paths, *run); });
  // The first batch passes the budget; the check before the second stops.
  EXPECT_EQ(paths_of(fragments), (std::set<std::string>{"f0.txt", "f1.txt"}));
  EXPECT_EQ(run->limit_reasons(), std::vector<LimitReason>{LimitReason::TotalByteLimit});
  EXPECT_FALSE(run->is_expired());
  // Changed files are never held to the budget.
  EXPECT_EQ(paths_of(with_threads(2, [&] { return load(paths, *run, true); })).size(), 4u);
}

TEST_F(FragmentDriver, AdmissionFollowsPathOrderBatchByBatchWhateverFinishesFirst) {
  // A slow file first, then files of many sizes: workers finish out of
  // order, but what is admitted is decided batch by batch in path order, as
  // reading one batch after the other decides it.
  std::vector<std::string> paths;
  std::vector<uint64_t> sizes;
  std::string slow;
  for (int i = 0; i < 1500; ++i) slow += "def f" + std::to_string(i) + "(a, b):\n    return [a + b for _ in range(3)]\n\n";
  for (int i = 0; i < 29; ++i) {
    const std::string text = i == 0 ? slow : std::string(kPython) + std::string(static_cast<size_t>(i * 37 % 400), '#') + "\n";
    paths.push_back("m" + std::to_string(100 + i) + ".py");
    repo_.write(paths.back(), text);
    sizes.push_back(text.size());
  }
  // The files the rule admits: before each batch, stop once the bytes read
  // pass the budget, or at the first poll the countdown refuses.
  auto admitted = [&](size_t batch, uint64_t budget, std::optional<uint64_t> polls) {
    std::set<std::string> out;
    uint64_t bytes = 0;
    uint64_t polled = 0;
    for (size_t begin = 0; begin < paths.size(); begin += batch) {
      if (polls && polled++ == *polls) break;
      if (bytes > budget) break;
      for (size_t i = begin; i < std::min(paths.size(), begin + batch); ++i) {
        bytes += sizes[i];
        out.insert(paths[i]);
      }
    }
    return std::make_pair(out, bytes);
  };
  struct Row {
    int threads;
    size_t files_per_batch;  // 0: one per worker
    uint64_t budget;
    std::optional<uint64_t> polls;
  };
  const uint64_t all = ResourceLimits{}.max_source_bytes;
  const std::vector<Row> rows = {
      {1, 0, sizes[0] + 900, std::nullopt}, {2, 0, sizes[0] + 900, std::nullopt}, {3, 0, sizes[0] + 2500, std::nullopt},
      {8, 0, sizes[0] + 2500, std::nullopt}, {8, 0, sizes[0] + 5000, std::nullopt}, {3, 5, sizes[0] + 900, std::nullopt},
      {8, 0, all, 2}, {3, 0, all, 4}, {1, 0, all, 7}, {4, 0, all, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.threads) + " threads, batch " + std::to_string(row.files_per_batch) +
                 ", budget " + std::to_string(row.budget));
    RunPtr run;
    {
      std::optional<ScopedEnv> countdown;
      if (row.polls) countdown.emplace("QUORVEL_TEST_DEADLINE_AFTER_POLLS", std::to_string(*row.polls));
      run = new_run(300, row.budget);
    }
    std::vector<Fragment> fragments =
        with_threads(row.threads, [&] { return load(paths, *run, false, {}, row.files_per_batch); });
    const auto [want, bytes] = admitted(row.files_per_batch ? row.files_per_batch : row.threads, row.budget, row.polls);
    EXPECT_EQ(paths_of(fragments), want);
    EXPECT_EQ(run->counters_snapshot().parsed_files, want.size());
    EXPECT_EQ(run->counters_snapshot().source_bytes, bytes);
    EXPECT_EQ(run->has_reason(LimitReason::TotalByteLimit), !row.polls && want.size() < paths.size());
    EXPECT_EQ(run->has_reason(LimitReason::Deadline), row.polls.has_value());
  }
}

TEST_F(FragmentDriver, TextsTheRunHoldsAreNotReadAgain) {
  repo_.write("a.py", kPython);
  repo_.write("b.go", kGo);
  repo_.commit("files");
  RunPtr run = new_run();
  run->attach_source_store(RevisionReader::for_range(repo_.root(), "HEAD..HEAD"));
  CurrentRunGuard guard(run);
  const std::string held = "def held():\n    return 1\n";
  ReadAhead ahead;
  ahead.revision = "HEAD";
  ahead.find = [&](std::string_view) -> const std::string* { return &held; };
  CatFileSession session(repo_.root());
  FragmentIdSet seen;
  std::vector<Fragment> fragments = with_threads(3, [&] {
    return load_and_fragment_files({"a.py", "b.go"}, repo_.root(), {"HEAD"}, seen, &session, false, *run, {}, 0, &ahead);
  });
  ASSERT_FALSE(fragments.empty());
  for (const Fragment& f : fragments) EXPECT_NE(f.content->view().find("held"), std::string::npos) << f.path();
  EXPECT_EQ(paths_of(fragments), (std::set<std::string>{"a.py", "b.go"}));
  EXPECT_FALSE(session.started());
}

// ---- Fragment caps ----

TEST_F(FragmentDriver, CandidateOverTheCapKeepsItsLargestFragmentsInLineOrder) {
  const uint64_t cap = default_limits().max_fragments_per_file;
  // `cap` two-line sections and 50 one-line sections, interleaved.
  std::vector<uint32_t> spans;
  for (uint64_t i = 0; i < cap + 50; ++i) spans.push_back(i % 5 == 0 && i / 5 < 50 ? 1 : 2);
  ASSERT_EQ(std::count(spans.begin(), spans.end(), 1u), 50);
  Sections doc = markdown_sections(spans);
  repo_.write("docs/big.md", doc.text);
  RunPtr run = new_run();
  std::vector<Fragment> fragments = load({"docs/big.md"}, *run);

  std::vector<uint32_t> expected_starts;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i] == 2) expected_starts.push_back(doc.starts[i]);
  }
  std::vector<uint32_t> starts;
  for (const Fragment& f : fragments) starts.push_back(f.start_line());
  EXPECT_EQ(starts, expected_starts);
  EXPECT_EQ(run->limited_files(), (std::vector<LimitedFile>{{"docs/big.md", LimitReason::FragmentLimit}}));
}

// Hunks carry root-joined paths; the fragments carry whatever form the caller
// gave. The fragments that touch the change survive the cap in every form.
TEST_F(FragmentDriver, ChangedFileCapKeepsTheFragmentsThatTouchTheChange) {
  const uint64_t changed_cap = default_limits().max_fragments_per_file * 10;
  // changed_cap + 500 two-line sections, with one one-line section in the
  // middle: by span alone it is the first to be dropped.
  std::vector<uint32_t> spans(changed_cap + 500, 2);
  const size_t touched = spans.size() / 2;
  spans[touched] = 1;
  Sections doc = markdown_sections(spans);
  repo_.write("docs/changes.md", doc.text);
  const uint32_t line = doc.starts[touched];
  const std::string root = repo_.root();

  struct Case {
    std::string name;
    std::string path;  // as handed to the driver
    std::vector<DiffHunk> hunks;
    bool touched_kept;
  };
  auto hunk = [](std::string path, uint32_t new_start, uint32_t new_count, uint32_t old_start, uint32_t old_count) {
    return DiffHunk{make_shared_str(std::move(path)), new_start, new_count, old_start, old_count};
  };
  const Case cases[] = {
      {"relative path, root-joined hunk", "docs/changes.md", {hunk(root + "/docs/changes.md", line, 1, line, 1)}, true},
      {"root-joined path and hunk", root + "/docs/changes.md", {hunk(root + "/docs/changes.md", line, 1, line, 1)},
       true},
      {"spelled differently", "./docs//changes.md", {hunk(root + "/docs/./changes.md", line, 1, line, 1)}, true},
      {"deletion at the line", "docs/changes.md", {hunk(root + "/docs/changes.md", line, 0, line + 1, 3)}, true},
      {"hunk of another file", "docs/changes.md", {hunk(root + "/docs/other.md", line, 1, line, 1)}, false},
      {"hunk elsewhere in the file", "docs/changes.md", {hunk(root + "/docs/changes.md", 1, 1, 1, 1)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunPtr run = new_run();
    std::vector<Fragment> fragments = load({c.path}, *run, true, c.hunks);
    const bool kept = std::any_of(fragments.begin(), fragments.end(),
                                  [&](const Fragment& f) { return f.start_line() == line && f.end_line() == line; });
    EXPECT_EQ(kept, c.touched_kept);
    // The cap keeps its largest fragments; the touched one comes on top.
    const size_t kept_overlapping = c.name == "hunk elsewhere in the file" ? 1 : 0;
    EXPECT_EQ(fragments.size(), changed_cap + (c.touched_kept ? 1 : kept_overlapping));
    EXPECT_TRUE(std::is_sorted(fragments.begin(), fragments.end(),
                               [](const Fragment& a, const Fragment& b) { return a.id < b.id; }));
    std::vector<LimitedFile> limited = run->limited_files();
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_EQ(limited[0].second, LimitReason::FragmentLimit);
    EXPECT_EQ(repo_path_key(root, limited[0].first), "docs/changes.md");
  }
}

TEST_F(FragmentDriver, ChangedFileUnderItsCapIsNotCapped) {
  const uint64_t cap = default_limits().max_fragments_per_file;
  Sections doc = markdown_sections(std::vector<uint32_t>(cap * 5, 1));
  repo_.write("docs/mid.md", doc.text);
  RunPtr run = new_run();
  EXPECT_EQ(load({"docs/mid.md"}, *run, true).size(), cap * 5);
  EXPECT_TRUE(run->limited_files().empty());
  // The same file as a candidate is capped.
  EXPECT_EQ(load({"docs/mid.md"}, *run).size(), cap);
}

TEST_F(FragmentDriver, GeneratedFileKeepsFiveShortensLongFragmentsAndIsNotRecorded) {
  const std::vector<uint32_t> spans = {3, 45, 1, 2, 10, 4, 5, 6, 7, 8, 2, 1};
  Sections doc = markdown_sections(spans);
  repo_.write("generated/api.md", doc.text);
  RunPtr run = new_run();
  std::vector<Fragment> fragments = load({"generated/api.md"}, *run);

  // The five largest (45, 10, 8, 7, 6), in line order.
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (const Fragment& f : fragments) got.emplace_back(f.start_line(), f.end_line());
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {doc.starts[1], doc.starts[1] + 29}, {doc.starts[4], doc.starts[4] + 9}, {doc.starts[7], doc.starts[7] + 5},
      {doc.starts[8], doc.starts[8] + 6},  {doc.starts[9], doc.starts[9] + 7}};
  EXPECT_EQ(got, expected);
  ASSERT_EQ(fragments.size(), 5u);
  const Fragment& excerpt = fragments.front();
  std::string head = "# s1";
  for (int k = 1; k < 30; ++k) head += "\nbody1x" + std::to_string(k);
  EXPECT_EQ(*excerpt.content, head + "\n# ... [15 more lines]");
  EXPECT_EQ(excerpt.token_count, fragment_token_count(*excerpt.content));
  EXPECT_TRUE(excerpt.identifiers->count("body1x29"));
  EXPECT_FALSE(excerpt.identifiers->count("body1x30"));
  EXPECT_EQ(fragments[1].token_count, 0u);  // short fragments stay as parsed
  EXPECT_TRUE(run->limited_files().empty());

  // As a changed file it is neither capped nor shortened.
  std::vector<Fragment> changed = load({"generated/api.md"}, *run, true);
  EXPECT_EQ(changed.size(), spans.size());
}

TEST_F(FragmentDriver, DirectoriesAboveTheRootDoNotMakeFilesGenerated) {
  TestRepo outer;
  const std::string root = outer.path("codegen/project");
  outer.write("codegen/project/docs/guide.md", markdown_sections({3, 3, 3, 3, 3, 3, 35}).text);
  RunPtr run = new_run();
  FragmentIdSet seen;
  std::vector<Fragment> fragments = load_and_fragment_files({root + "/docs/guide.md"}, root, {}, seen, nullptr,
                                                            false, *run, {});
  ASSERT_EQ(fragments.size(), 7u);
  EXPECT_EQ(fragments.back().end_line() - fragments.back().start_line() + 1, 35u);
}

// ---- The cap and the excerpt on given fragments ----

TEST(FragmentCap, PriorityFragmentsStayBesideTheLargest) {
  const SharedText path = make_shared_text("k8s/deploy.yaml");
  auto frag = [&](uint32_t start, uint32_t end, std::string content) {
    return make_fragment(path, start, end, std::move(content), FragmentKind::Chunk);
  };
  const std::vector<Fragment> fragments = {
      frag(1, 1, "apiVersion: v1\n"),        frag(2, 2, "  kind: Service\r\n"),
      frag(3, 4, "metadata:\n  name: x\n"),  frag(5, 7, "apiVersion: v1\nkind: A\nmetadata: {}\n"),
      frag(8, 8, "spec: {}\n"),              frag(9, 20, "big\n"),
      frag(21, 22, "\tmetadata:\n"),         frag(23, 23, "kindly: no\n"),
  };
  struct Case {
    const char* name;
    bool generated;
    std::vector<DiffHunk> hunks;
    std::vector<uint32_t> starts;
  };
  auto hunk = [](uint32_t new_start, uint32_t new_count, uint32_t old_count) {
    return DiffHunk{make_shared_str("/repo/k8s/deploy.yaml"), new_start, new_count, new_start, old_count};
  };
  const Case cases[] = {
      // Cap 2 keeps the spans 12 and 3; manifest heads of at most two lines stay.
      {"generated", true, {}, {1, 2, 3, 5, 9, 21}},
      {"not generated", false, {}, {5, 9}},
      // Hunks: lines 8 to 8; a deletion at line 23; a deletion at the top.
      {"hunk", false, {hunk(8, 1, 1)}, {5, 8, 9}},
      {"deletion", false, {hunk(23, 0, 2)}, {5, 9, 23}},
      {"deletion at the top", false, {hunk(0, 0, 3)}, {1, 5, 9}},
      {"pure insertion counts", false, {hunk(21, 3, 0)}, {5, 9, 21, 23}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HunkIndex index("/repo", c.hunks);
    std::vector<Fragment> out = cap_file_fragments(fragments, 2, c.generated, index, "k8s/deploy.yaml");
    std::vector<uint32_t> starts;
    for (const Fragment& f : out) starts.push_back(f.start_line());
    EXPECT_EQ(starts, c.starts);
  }
}

TEST(FragmentCap, EqualSpansKeepParserOrder) {
  const SharedText path = make_shared_text("a.txt");
  std::vector<Fragment> fragments;
  for (uint32_t start : {40u, 10u, 30u, 20u}) fragments.push_back(make_fragment(path, start, start + 1, "x\n", FragmentKind::Chunk));
  std::vector<Fragment> out = cap_file_fragments(fragments, 2, false, HunkIndex(), "");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].start_line(), 10u);
  EXPECT_EQ(out[1].start_line(), 40u);
}

TEST(FragmentExcerpt, OnlyLongFragmentsAreCut) {
  const SharedText path = make_shared_text("gen/x.py");
  auto lines = [](int n, bool final_newline) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line" + std::to_string(i) + (i < n || final_newline ? "\n" : "");
    return s;
  };
  struct Case {
    const char* name;
    uint32_t start, end;
    std::string content;
    std::optional<std::string> marker;  // none: unchanged
  };
  const Case cases[] = {
      {"45 lines", 10, 54, lines(45, true), "\n# ... [15 more lines]"},
      {"31 lines without final newline", 1, 31, lines(31, false), "\n# ... [1 more lines]"},
      {"30 lines", 1, 30, lines(30, true), std::nullopt},
      {"long span, short content", 1, 80, lines(30, true), std::nullopt},
      {"short span, long content", 1, 30, lines(40, true), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fragment f = make_fragment(path, c.start, c.end, c.content, FragmentKind::Function, std::string("label"));
    Fragment out = shorten_generated_fragment(f, 30);
    EXPECT_EQ(out.label, std::optional<std::string>("label"));
    EXPECT_EQ(out.kind, FragmentKind::Function);
    EXPECT_EQ(out.start_line(), c.start);
    if (!c.marker) {
      EXPECT_EQ(out.end_line(), c.end);
      EXPECT_EQ(out.content.get(), f.content.get());
      EXPECT_EQ(out.token_count, 0u);
      continue;
    }
    EXPECT_EQ(out.end_line(), c.start + 29);
    std::string expected = lines(30, false) + *c.marker;
    EXPECT_EQ(*out.content, expected);
    EXPECT_EQ(out.id.path.get(), path.get());
    EXPECT_GE(out.token_count, 40u);
    EXPECT_EQ(out.token_count, fragment_token_count(expected));
  }
}
