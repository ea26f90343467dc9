// Reading many blobs of a revision through one batch child, and the
// preloading of candidate texts built on it, against `git show`.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <map>

#include "git/cat_file.h"
#include "git/git_error.h"
#include "pipeline/analysis.h"
#include "source/file_text.h"
#include "source/listings.h"
#include "source/source_store.h"
#include "git_test_repo.h"

using namespace quorvel;
using quorvel::git_testing::TestRepo;

TEST(BlobBatch, ManyBlobsAtOnce) {
  TestRepo repo;
  repo.write("a.py", "a = 1\n");
  repo.write("dir/with space.txt", "spaced\n");
  repo.write("empty.txt", "");
  repo.write("bin.dat", std::string("x\0y", 3));
  const std::string first = repo.commit("one");
  repo.write("a.py", "a = 2\n");
  repo.commit("two");
  auto blobs = read_blobs_at(repo.root(), first, {"a.py", "missing.py", "dir", "dir/with space.txt", "empty.txt",
                                                  "bin.dat", "bad\nname", ""});
  ASSERT_TRUE(blobs.ok()) << blobs.error().message();
  const std::vector<std::optional<std::string>> want = {
      repo.show(first, "a.py").out, std::nullopt, std::nullopt, "spaced\n", "", std::string("x\0y", 3),
      std::nullopt, std::nullopt};
  EXPECT_EQ(*blobs, want);
  auto bad = read_blobs_at(repo.root(), "-x", {"a.py"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().payload_as<GitError>()->kind(), GitError::Kind::InvalidRange);
}

TEST(BlobBatch, PreloadedTextsAreTheRevisionsText) {
  TestRepo repo;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    const std::string rel = "m/f" + std::to_string(i) + ".py";
    repo.write(rel, "value = " + std::to_string(i) + "\n");
    paths.push_back(repo.path(rel));
  }
  repo.write("m/bin.py", std::string("\xff\xfe", 2));
  paths.push_back(repo.path("m/bin.py"));
  const std::string first = repo.commit("one");
  repo.write("m/f7.py", "value = -7\n");  // the working tree differs from the revision
  repo.commit("two");
  repo.write("m/f7.py", "value = 77\n");

  paths.push_back(repo.path("m/later.py"));  // not at the revision
  repo.write("m/later.py", "later = 1\n");

  // With the store's whole listing in hand (as after the universe walk) the
  // blob ids come from it, else from the trees: the texts are the same.
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "listed" : "trees");
    auto run = RunState::create(ResourceLimits::from_env(60), 60);
    auto store = RevisionReader::for_range(repo.root(), first + ".." + first);
    run->attach_source_store(store);
    if (listed) {
      ASSERT_TRUE(run_git_listing(store.get(), {})->ok());
    }
    ASSERT_EQ(store->whole_listing() != nullptr, listed);
    CurrentRunGuard installed(run);
    FileTextIndex texts = preload_candidate_texts(paths);
    EXPECT_EQ(texts.size(), 300u);  // the file that is not UTF-8 is left out, and the one not there
    ASSERT_NE(texts.find(repo.path("m/f7.py")), nullptr);
    EXPECT_EQ(**texts.find(repo.path("m/f7.py")), repo.show(first, "m/f7.py").out);
    EXPECT_EQ(**texts.find(repo.path("m/f123.py")), "value = 123\n");
    EXPECT_EQ(texts.find(repo.path("m/later.py")), nullptr);
  }
}

TEST(BlobBatch, PreloadedTextsServeTheLoadingOfTheDiscoveredFiles) {
  TestRepo repo;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    const std::string rel = "m/f" + std::to_string(i) + ".py";
    repo.write(rel, "value = " + std::to_string(i) + "\r\n");
    paths.push_back(repo.path(rel));
  }
  const std::string first = repo.commit("one");
  repo.write("m/f7.py", "value = 77\n");  // the working tree differs from the revision
  for (bool at_revision : {true, false}) {
    SCOPED_TRACE(at_revision ? "at a revision" : "in the working tree");
    auto run = RunState::create(ResourceLimits::from_env(60), 60);
    std::shared_ptr<SourceStore> store;
    if (at_revision) store = RevisionReader::for_range(repo.root(), first + ".." + first);
    run->attach_source_store(store);
    CurrentRunGuard installed(run);
    const std::vector<std::string> revisions = at_revision ? std::vector<std::string>{first} : std::vector<std::string>{};
    FileTextIndex texts = preload_candidate_texts(paths);
    ASSERT_EQ(texts.size(), paths.size());
    ReadAhead ahead = preloaded_read_ahead(texts, store);
    CatFileSession session(repo.root());
    std::vector<LoadOutcome> held = load_file_texts(paths, repo.root(), revisions, &session, false, &ahead);
    // Every text came from the preloaded ones: nothing was read again.
    EXPECT_FALSE(session.started());
    for (size_t i = 0; i < paths.size(); ++i) {
      LoadOutcome read = load_file_text(paths[i], repo.root(), revisions, nullptr, false);
      EXPECT_EQ(held[i].kind, read.kind) << paths[i];
      EXPECT_EQ(held[i].text, read.text) << paths[i];
    }
    EXPECT_EQ(held[7].text, at_revision ? "value = 7\n" : "value = 77\n");
  }
}

// Under a byte budget the preloaded texts are those of a sequential read in
// path order: each text that is valid UTF-8 is kept while the bytes kept
// before it are within the budget, whichever chunks the readers finished
// first. Budgets cut in the first, a middle and the last chunk, at a text's
// end and one byte past it, and not at all; on two readers (more chunks than
// readers) and on the whole pool; blobs of a revision and work-tree files.
TEST(BlobBatch, PreloadedTextsUnderABudgetAreThePathOrderPrefix) {
  TestRepo repo;
  std::map<std::string, std::string> written;  // path -> text, in path order
  std::vector<std::string> paths;
  for (int i = 0; i < 900; ++i) {
    const std::string rel = "m/f" + std::to_string(1000 + i) + ".py";
    const std::string text = i % 97 == 5 ? std::string("\xff\xfe", 2) : "v = " + std::string(1 + (i * 37) % 300, 'x') + "\n";
    repo.write(rel, text);
    paths.push_back(repo.path(rel));
    written[repo.path(rel)] = text;
  }
  const std::string first = repo.commit("one");

  // The sequential reading: the paths kept under a budget.
  auto expected = [&](uint64_t budget) {
    std::vector<std::string> kept;
    uint64_t held = 0;
    for (const auto& [path, text] : written) {
      if (held > budget) break;
      if (text == std::string("\xff\xfe", 2)) continue;
      held += text.size();
      kept.push_back(path);
    }
    return kept;
  };
  uint64_t total = 0, at_200 = 0;
  size_t n = 0;
  for (const auto& entry : written) {
    total += entry.second.size();
    if (++n == 200) at_200 = total;
  }
  for (bool at_revision : {true, false})
  for (int threads : {2, tbb::this_task_arena::max_concurrency()}) {
    auto run = RunState::create(ResourceLimits::from_env(60), 60);
    if (at_revision) run->attach_source_store(RevisionReader::for_range(repo.root(), first + ".." + first));
    for (uint64_t budget : {uint64_t{0}, uint64_t{500}, at_200 - 1, at_200, at_200 + 1, total / 2, total - 10, total}) {
      SCOPED_TRACE(std::string(at_revision ? "at a revision, " : "in the working tree, ") + std::to_string(threads) +
                   " threads, budget " + std::to_string(budget));
      FileTextIndex texts;
      tbb::task_arena(threads).execute([&] {
        CurrentRunGuard installed(run);
        texts = preload_candidate_texts(paths, budget);
      });
      const std::vector<std::string> want = expected(budget);
      ASSERT_EQ(texts.size(), want.size());
      for (const std::string& p : want) {
        const SharedStr* text = texts.find(p);
        ASSERT_TRUE(text && *text) << p;
        EXPECT_EQ(**text, written[p]) << p;
      }
    }
  }
}
