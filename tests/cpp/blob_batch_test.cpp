// Reading many blobs of a revision through one batch child, and the
// preloading of candidate texts built on it, against `git show`.
#include <gtest/gtest.h>

#include "git/cat_file.h"
#include "git/git_error.h"
#include "pipeline/analysis.h"
#include "source/file_text.h"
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

  auto run = RunState::create(ResourceLimits::from_env(60), 60);
  run->attach_source_store(RevisionReader::for_range(repo.root(), first + ".." + first));
  CurrentRunGuard installed(run);
  FileTextIndex texts = preload_candidate_texts(paths);
  EXPECT_EQ(texts.size(), 300u);  // the file that is not UTF-8 is left out
  ASSERT_NE(texts.find(repo.path("m/f7.py")), nullptr);
  EXPECT_EQ(**texts.find(repo.path("m/f7.py")), repo.show(first, "m/f7.py").out);
  EXPECT_EQ(**texts.find(repo.path("m/f123.py")), "value = 123\n");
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
