// Freeing a scored state: a large one lets go of its fragments' texts,
// identifier sets and paths, its candidates and its graph on the worker pool, a small
// one on the calling thread; either way every shared part goes exactly once,
// and a moved-from state frees nothing of what moved. A context rendered
// while the state is freed beside its coverage work is the one rendered from
// the state kept whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "git_test_repo.h"
#include "pipeline/analysis.h"
#include "pipeline/select_render.h"
#include "render/context_json.h"
#include "scoring/scored_state.h"

using namespace quorvel;

namespace {

// Counts the identifier sets it frees and the threads that freed them.
struct FreeLog {
  std::atomic<size_t> freed{0};
  std::atomic<size_t> paths_freed{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
};

struct Built {
  std::unique_ptr<ScoredState> state = std::make_unique<ScoredState>();
  std::vector<std::weak_ptr<const Text>> texts;
  std::vector<std::weak_ptr<const Text>> paths;
  std::vector<std::weak_ptr<const NodeTable>> tables;
  size_t sets = 0;
};

// How the candidates stand to the fragments.
enum class Candidates {
  InOrder,  // every third fragment, in the fragments' order
  Apart,    // the same shuffled, and one fragment per file that is a candidate only
};

// `files` files of `per_file` fragments each; every third fragment is also a
// candidate (sharing its text and identifier set), and each file's first
// fragment has an excerpt; the graph holds every fragment as a node. Files
// are made by several workers, some by none recorded.
Built build_state(size_t files, size_t per_file, FreeLog& log, Candidates candidates = Candidates::InOrder) {
  Built out;
  ScoredState& s = *out.state;
  auto table = std::make_shared<NodeTable>();
  for (size_t file = 0; file < files; ++file) {
    // The path is shared by the file's fragments, candidates, excerpt, scores
    // and graph node: it goes once, with whichever lets go last.
    SharedText path(new const Text("pkg/m" + std::to_string(file) + ".py"), [&log](const Text* p) {
      delete p;
      log.paths_freed.fetch_add(1);
    });
    out.paths.push_back(path);
    const size_t made = per_file + (candidates == Candidates::Apart ? 1 : 0);
    for (size_t k = 0; k < made; ++k) {
      Fragment f;
      f.id = FragmentId(path, static_cast<uint32_t>(k * 3 + 1), static_cast<uint32_t>(k * 3 + 2));
      f.content = make_shared_text("def f" + std::to_string(k) + "(): return " + std::string(40, 'x'));
      auto* set = new IdentifierList(
          IdentifierSet{"f" + std::to_string(k), "return", "name_long_enough_to_allocate_" + std::to_string(k)});
      f.identifiers = std::shared_ptr<const IdentifierList>(set, [&log](const IdentifierList* p) {
        delete p;
        log.freed.fetch_add(1);
        std::lock_guard<std::mutex> lock(log.mutex);
        log.threads.insert(std::this_thread::get_id());
      });
      f.label = "label of a fragment, longer than a short string";
      // Made by some worker, or by no recorded one (freed in grains).
      f.worker = file % 4 == 3 ? Fragment::kNoWorker : static_cast<uint8_t>(file % 6);
      out.texts.push_back(f.content);
      ++out.sets;
      if (k == per_file) {
        s.scored.candidates.push_back(std::move(f));
        continue;
      }
      table->index.emplace(f.id, static_cast<uint32_t>(table->nodes.size()));
      table->nodes.push_back(f.id);
      if (k % 3 == 0) s.scored.candidates.push_back(f);
      if (k == 0) s.excerpts.emplace(f.id, f);
      s.scored.scores.emplace(f.id, 1.0 / static_cast<double>(k + 1));
      s.fragments.push_back(std::move(f));
    }
  }
  if (candidates == Candidates::Apart)
    std::shuffle(s.scored.candidates.begin(), s.scored.candidates.end(), std::mt19937(7));
  s.scored.graph.node_table = table;
  CsrPair pair;
  pair.forward.node_table = table;
  pair.reverse.node_table = table;
  s.scored.graph.adjacency = std::move(pair);
  out.tables.push_back(table);
  return out;
}

void expect_all_freed(const Built& built, const FreeLog& log) {
  EXPECT_EQ(log.freed.load(), built.sets);
  EXPECT_EQ(log.paths_freed.load(), built.paths.size());
  for (const auto& text : built.texts) ASSERT_TRUE(text.expired());
  for (const auto& path : built.paths) ASSERT_TRUE(path.expired());
  for (const auto& table : built.tables) EXPECT_TRUE(table.expired());
}

}  // namespace

TEST(ScoredStateRelease, EverySharedPartFreedOnceLargeAndSmall) {
  struct Row {
    size_t files;
    size_t per_file;
    bool small;  // below the parallel release: the calling thread alone
    Candidates candidates = Candidates::InOrder;
  };
  for (const Row& row : {Row{400, 20, false}, Row{3, 4, true}, Row{1, 3000, false},
                         Row{400, 20, false, Candidates::Apart}}) {
    FreeLog log;
    Built built = build_state(row.files, row.per_file, log, row.candidates);
    EXPECT_EQ(log.freed.load(), 0u);
    EXPECT_EQ(log.paths_freed.load(), 0u);
    built.state.reset();
    expect_all_freed(built, log);
    if (row.small) {
      EXPECT_EQ(log.threads, std::set<std::thread::id>{std::this_thread::get_id()}) << row.files;
    }
  }
}

TEST(ScoredStateRelease, MovedFromStateFreesNothingThatMoved) {
  FreeLog log;
  Built built = build_state(300, 20, log);
  const size_t fragments = built.state->fragments.size();
  {
    ScoredState moved = std::move(*built.state);
    built.state.reset();  // the moved-from husk
    EXPECT_EQ(log.freed.load(), 0u);
    ASSERT_EQ(moved.fragments.size(), fragments);
    EXPECT_EQ(moved.scored.graph.nodes().size(), fragments);
    for (const Fragment& f : moved.fragments) ASSERT_TRUE(f.identifiers && f.content);
    ScoredState assigned;
    assigned = std::move(moved);
    EXPECT_EQ(log.freed.load(), 0u);
    EXPECT_EQ(assigned.fragments.size(), fragments);
  }
  expect_all_freed(built, log);
}

TEST(ScoredStateRelease, RenderingWhileFreeingGivesTheSameDocument) {
  git_testing::TestRepo repo;
  // Enough fragments for the parallel release: 40 files of 110 functions,
  // each file importing the one that changes.
  auto module = [](int file, int edit) {
    std::string text = "from pkg.m3 import f3_0\n\n\n";
    for (int k = 0; k < 110; ++k)
      text += "def f" + std::to_string(file) + "_" + std::to_string(k) + "(x):\n    return helper_" +
              std::to_string(k % 7) + "(x) + " + std::to_string(file + edit) + "\n\n\n";
    return text;
  };
  for (int file = 0; file < 40; ++file) repo.write("pkg/m" + std::to_string(file) + ".py", module(file, 0));
  repo.write("pkg/helpers.py", "def helper_0(x):\n    return x\n");
  repo.commit("one");
  repo.write("pkg/m3.py", module(3, 1));
  repo.commit("two");
  auto state = compute_scored_state_core(repo.root(), ChangeSource::of_range("HEAD~1..HEAD"), {}, 0.6,
                                         ScoringMode::Ego, 60, false);
  ASSERT_TRUE(state.ok()) << state.error().message();
  ASSERT_GE(state->fragments.size() + state->scored.candidates.size(), 4096u);
  ASSERT_FALSE(state->scored.candidates.empty());
  const size_t changed = state->change_set.changed_files.size();

  // The document without its timings (the selection's time, the peak size).
  auto document = [](const Result<ContextResult>& result) {
    EXPECT_TRUE(result.ok());
    auto doc = context_result_json(*result, false, 0.0);
    EXPECT_TRUE(doc.ok());
    Json json = *doc;
    json.erase("latency");
    return json.dump();
  };
  for (std::optional<uint32_t> budget : {std::optional<uint32_t>{}, std::optional<uint32_t>{600}}) {
    auto fresh = compute_scored_state_core(repo.root(), ChangeSource::of_range("HEAD~1..HEAD"), {}, 0.6,
                                           ScoringMode::Ego, 60, false);
    ASSERT_TRUE(fresh.ok());
    const std::string kept = document(select_and_render(*state, budget, std::nullopt, false));
    EXPECT_NE(kept.find("pkg/m3.py"), std::string::npos);
    EXPECT_EQ(document(select_render_and_release(*fresh, budget, std::nullopt, false)), kept);
    EXPECT_TRUE(fresh->fragments.empty());
    EXPECT_TRUE(fresh->scored.candidates.empty());
    EXPECT_TRUE(fresh->scored.graph.nodes().empty());
    EXPECT_EQ(fresh->change_set.changed_files.size(), changed);
  }
}
