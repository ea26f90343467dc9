// Repository file listings: the ls-tree record parser, and both listings
// against git's own answers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "git/cat_file.h"
#include "git/git_error.h"
#include "git_test_repo.h"
#include "source/listings.h"
#include "source/listings_internal.h"
#include "source/source_store.h"

using namespace quorvel;
using quorvel::git_testing::output_fields;
using quorvel::git_testing::TestRepo;

TEST(SourceTreeRecords, KeepsRegularFilesOnly) {
  const std::vector<std::string> records = {
      "100644 blob aaa\tsrc/a.py",
      "100755 blob bbb\tbin/run.sh",
      "120000 blob ccc\tlink",
      "160000 commit ddd\tvendor/sub",
      "040000 tree eee\tsrc",
      "100644 blob fff\tname with space\tand tab",
      "100644 blob\tfew-fields.txt",
      "100644 blob kkk extra\textra-fields.txt",
      "no tab at all",
      "100644\u00a0blob lll\tnbsp-separated.txt",
  };
  std::vector<TreeEntry> got = parse_tree_records(records, "/repo");
  std::vector<std::string> paths;
  for (const auto& e : got) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/repo/src/a.py", "/repo/bin/run.sh", "/repo/name with space\tand tab",
                                             "/repo/extra-fields.txt", "/repo/nbsp-separated.txt"}));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].object_id, "aaa");
  EXPECT_EQ(got[3].object_id, "kkk");
}

class SourceListings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new TestRepo();
    repo_->write("src/a.py", "print('a')\n");
    repo_->write("src/b.py", "print('b')\n");
    repo_->write("docs/guide.md", "# guide\n");
    repo_->write("name with space.txt", "s\n");
    repo_->write(".gitignore", "*.log\n");
    repo_->write("run.sh", "#!/bin/sh\n");
    ::chmod(repo_->path("run.sh").c_str(), 0755);
    ::symlink("src/a.py", repo_->path("link.py").c_str());
    first_ = repo_->commit("first");
    repo_->write("src/c.py", "print('c')\n");
    second_ = repo_->commit("second");
    repo_->write("untracked.txt", "u\n");
    repo_->write("ignored.log", "i\n");
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }
  static TestRepo* repo_;
  static std::string first_;
  static std::string second_;
};
TestRepo* SourceListings::repo_ = nullptr;
std::string SourceListings::first_;
std::string SourceListings::second_;

TEST_F(SourceListings, RevisionListingMatchesLsTree) {
  SourceStore store(repo_->root(), first_);
  auto listing = run_git_listing(&store, {});
  ASSERT_TRUE(listing.has_value());
  ASSERT_TRUE(listing->ok()) << listing->error().message();
  // Oracle: git's own listing of regular files with their ids and sizes.
  std::vector<std::string> expected;
  for (const std::string& rec : output_fields(repo_->git({"ls-tree", "-r", "-z", "-l", first_}).out, '\0')) {
    if (rec.rfind("120000 ", 0) == 0) continue;
    expected.push_back(rec);
  }
  ASSERT_EQ(listing->value().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    // "<mode> blob <oid> <padded size>\t<path>"
    std::istringstream head(expected[i].substr(0, expected[i].find('\t')));
    std::string mode, type, oid;
    uint64_t size = 0;
    head >> mode >> type >> oid >> size;
    const TreeEntry& e = listing->value()[i];
    EXPECT_EQ(e.path, repo_->path(expected[i].substr(expected[i].find('\t') + 1)));
    EXPECT_EQ(e.object_id, oid);
    EXPECT_EQ(e.size, size);
  }
  bool has_link = std::any_of(listing->value().begin(), listing->value().end(),
                              [](const TreeEntry& e) { return e.path.ends_with("/link.py"); });
  EXPECT_FALSE(has_link);

  auto filtered = run_git_listing(&store, {"src"});
  ASSERT_TRUE(filtered->ok());
  EXPECT_EQ(filtered->value().size(), 2u);
}

TEST_F(SourceListings, NoStoreMeansTheListingDoesNotApply) { EXPECT_FALSE(run_git_listing(nullptr, {}).has_value()); }

TEST_F(SourceListings, OutsideTextNeverReachesGitAsAnOption) {
  SourceStore bad_rev(repo_->root(), "--output=/tmp/quorvel-listing-test");
  auto r = run_git_listing(&bad_rev, {});
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().payload_as<GitError>()->kind(), GitError::Kind::InvalidRange);

  SourceStore store(repo_->root(), "HEAD");
  for (const char* spec : {":(glob)**", "-r", "/etc", "../up"}) {
    auto p = run_git_listing(&store, {spec});
    ASSERT_FALSE(p->ok()) << spec;
    EXPECT_EQ(p->error().payload_as<GitError>()->kind(), GitError::Kind::InvalidPath);
  }
}

TEST_F(SourceListings, ListFilesFromTheRevisionOrTheWorkingTree) {
  SourceStore store(repo_->root(), second_);
  auto at_rev = list_files(&store, repo_->root());
  ASSERT_TRUE(at_rev.ok());
  std::vector<std::string> expected = {".gitignore", "docs/guide.md", "name with space.txt", "run.sh",
                                       "src/a.py",   "src/b.py",      "src/c.py"};
  EXPECT_EQ(at_rev.value(), expected);

  auto work = list_files(nullptr, repo_->root());
  ASSERT_TRUE(work.ok());
  std::vector<std::string> got = work.value();
  std::sort(got.begin(), got.end());
  std::vector<std::string> oracle =
      output_fields(repo_->git({"ls-files", "-co", "--exclude-standard", "-z"}).out, '\0');
  std::sort(oracle.begin(), oracle.end());
  EXPECT_EQ(got, oracle);
  EXPECT_NE(std::find(got.begin(), got.end(), "untracked.txt"), got.end());
  EXPECT_EQ(std::find(got.begin(), got.end(), "ignored.log"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "link.py"), got.end());

  // A root that is not the store's: entries outside it are left out.
  auto other_root = list_files(&store, repo_->root() + "/src");
  ASSERT_TRUE(other_root.ok());
  EXPECT_EQ(other_root.value(), (std::vector<std::string>{"a.py", "b.py", "c.py"}));
}

// A listing of many blobs (their sizes looked up in parts side by side),
// some shared by several paths and one that git no longer has, against
// git's own `ls-tree -l`, which shows no size for the missing one.
TEST(SourceListingsSizes, ManyBlobsMatchLsTreeWithSizes) {
  TestRepo repo;
  for (int i = 0; i < 700; ++i) {
    const std::string n = std::to_string(i);
    repo.write("d" + std::to_string(i % 7) + "/f" + n + ".txt",
               std::string(static_cast<size_t>(i % 97), 'x') + n + "\n");
  }
  for (int i = 0; i < 20; ++i) repo.write("same/s" + std::to_string(i) + ".txt", "shared\n");
  repo.write("gone.txt", "soon missing\n");
  const std::string commit = repo.commit("many");
  const std::string gone = repo.must({"rev-parse", commit + ":gone.txt"});
  ASSERT_EQ(::unlink(repo.path(".git/objects/" + gone.substr(0, 2) + "/" + gone.substr(2)).c_str()), 0);

  SourceStore store(repo.root(), commit);
  auto listing = run_git_listing(&store, {});
  ASSERT_TRUE(listing && listing->ok()) << listing->error().message();
  std::vector<std::string> want, got;
  for (const std::string& rec : output_fields(repo.git({"ls-tree", "-r", "-z", "-l", commit}).out, '\0')) {
    std::istringstream head(rec.substr(0, rec.find('\t')));
    std::string mode, type, oid, size;
    head >> mode >> type >> oid >> size;
    if (size == "BAD") continue;
    want.push_back(repo.path(rec.substr(rec.find('\t') + 1)) + " " + oid + " " + std::to_string(std::stoull(size)));
  }
  for (const TreeEntry& e : listing->value()) got.push_back(e.path + " " + e.object_id + " " + std::to_string(e.size));
  ASSERT_EQ(want.size(), 720u);
  EXPECT_EQ(got, want);

  // Only hexadecimal ids are asked for: a revision or a path never reaches
  // the child as a name to resolve.
  const std::string shared = repo.must({"rev-parse", commit + ":same/s0.txt"});
  auto sizes = object_sizes(repo.root(), std::vector<std::string>{shared, "HEAD", commit + ":a", "", gone});
  ASSERT_TRUE(sizes.ok());
  EXPECT_EQ(*sizes, (std::vector<std::optional<uint64_t>>{7u, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

// The whole listing is read once per store: a second one starts no git (it
// still answers with the repository's git directory gone), while a fresh
// store, or a listing limited to paths, runs git again.
TEST(SourceListingsOnce, TheWholeListingIsReadOncePerStore) {
  TestRepo repo;
  repo.write("a.py", "a = 1\n");
  repo.write("lib/b.py", "b = 2\n");
  const std::string commit = repo.commit("one");
  SourceStore store(repo.root(), commit);
  auto first = run_git_listing(&store, {});
  ASSERT_TRUE(first && first->ok());
  ASSERT_EQ(first->value().size(), 2u);
  ASSERT_EQ(::rename(repo.path(".git").c_str(), repo.path(".git-gone").c_str()), 0);
  auto again = run_git_listing(&store, {});
  ASSERT_TRUE(again && again->ok());
  ASSERT_EQ(again->value().size(), first->value().size());
  for (size_t i = 0; i < first->value().size(); ++i) {
    EXPECT_EQ(again->value()[i].path, first->value()[i].path);
    EXPECT_EQ(again->value()[i].object_id, first->value()[i].object_id);
    EXPECT_EQ(again->value()[i].size, first->value()[i].size);
  }
  auto limited = run_git_listing(&store, {"lib"});
  EXPECT_TRUE(limited && !limited->ok());
  SourceStore fresh(repo.root(), commit);
  auto other = run_git_listing(&fresh, {});
  EXPECT_TRUE(other && !other->ok());
  ASSERT_EQ(::rename(repo.path(".git-gone").c_str(), repo.path(".git").c_str()), 0);
}
