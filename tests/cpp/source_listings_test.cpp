// Repository file listings: the ls-tree record parser, and both listings
// against git's own answers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "git/cat_file.h"
#include "git/git_error.h"
#include "resource/run_state.h"
#include "git_test_repo.h"
#include "source/listings.h"
#include "source/source_store.h"

using namespace quorvel;
using quorvel::git_testing::output_fields;
using quorvel::git_testing::TestRepo;

TEST(SourceTreeRecords, KeepsRegularFilesOnly) {
  // The mode and the shape of the header decide what is kept. 100644 and 100755 pass, while a
  // symlink (120000), a submodule (160000) and a tree (040000) are dropped. A header needs at
  // least three fields, so "100644 blob" goes but a fourth field does no harm, and a no-break
  // space separates fields as a plain space does. Six of the eleven records survive.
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
      "100644 blob mmm\t/absolute/kept/as/listed",
  };
  // As git writes them: each record ends in a NUL (an empty field between
  // two is no record).
  std::string output;
  // Built as a one-character string because appending the literal "\0" would stop at its
  // terminator and add nothing.
  for (const std::string& record : records) output += record + std::string(1, '\0');
  output += std::string(1, '\0');
  // A relative path is joined to the root given here, and an absolute one stays as it is. Only the
  // first tab ends the header, so a later tab belongs to the file name.
  TreeListing got = TreeListing::from_records(output, "/repo");
  std::vector<std::string> paths, ids;
  for (const auto& e : got) {
    paths.emplace_back(e.path);
    ids.emplace_back(e.object_id);
  }
  // Entries keep the order of the records, which the positional sizes passed to keep_sized below
  // depend on.
  EXPECT_EQ(paths, (std::vector<std::string>{"/repo/src/a.py", "/repo/bin/run.sh", "/repo/name with space\tand tab",
                                             "/repo/extra-fields.txt", "/repo/nbsp-separated.txt",
                                             "/absolute/kept/as/listed"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"aaa", "bbb", "fff", "kkk", "lll", "mmm"}));
  for (const auto& e : got) {
    // The records here carry no size, so it reads 0 until keep_sized fills it in.
    EXPECT_EQ(e.size, 0u);
    // Comparing addresses shows that find returns the listing's own entry and not a copy.
    EXPECT_EQ(got.find(e.path), &e);  // found though the records are out of order
  }
  EXPECT_EQ(got.find("/repo/src"), nullptr);
  EXPECT_EQ(got.find("/repo/link"), nullptr);

  // The views stay with the listing when it moves; sizes keep or drop entries.
  TreeListing moved = std::move(got);
  // One slot per entry, in listing order. An empty slot drops its entry and a 0 keeps it as an
  // empty file: run.sh (slot 2) and nbsp-separated.txt (slot 5) go, extra-fields.txt stays with
  // size 0.
  moved.keep_sized({1u, std::nullopt, 3u, 0u, std::nullopt, 6u});
  std::vector<std::string> kept;
  for (const auto& e : moved) kept.push_back(std::string(e.path) + " " + std::string(e.object_id) + " " + std::to_string(e.size));
  EXPECT_EQ(kept, (std::vector<std::string>{"/repo/src/a.py aaa 1", "/repo/name with space\tand tab fff 3",
                                            "/repo/extra-fields.txt kkk 0", "/absolute/kept/as/listed mmm 6"}));
  // Lookup has to follow the removal too, or find could still return an entry that was dropped.
  EXPECT_EQ(moved.find("/repo/bin/run.sh"), nullptr);
  // A fatal check, since the next line dereferences the result.
  ASSERT_NE(moved.find("/absolute/kept/as/listed"), nullptr);
  EXPECT_EQ(moved.find("/absolute/kept/as/listed")->size, 6u);
  EXPECT_TRUE(TreeListing::from_records("", "/repo").empty());
}

TEST(SourceTreeRecords, ReadingEndsWhenAsked) {
  std::string output;
  // Enough records for the stop question to come up a second time before the text runs out.
  for (int i = 0; i < 10000; ++i) output += "100644 blob id" + std::to_string(i) + "\tf" + std::to_string(i) + std::string(1, '\0');
  size_t asked = 0;
  // The callback says no the first time and yes the second. A stop gives no listing at all, not
  // the part read so far, and the count of 2 shows that the question is neither put for each
  // record nor repeated after a yes.
  auto read = TreeListing::from_records_unless(output, "/repo", [&] { return ++asked > 1; });
  EXPECT_FALSE(read.has_value());
  EXPECT_EQ(asked, 2u);  // asked again a few thousand records on
  // The same text with a callback that never stops is read to the end, so the last record, index
  // 9999, is there.
  read = TreeListing::from_records_unless(output, "/repo", [] { return false; });
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 10000u);
  EXPECT_EQ((*read)[9999].path, "/repo/f9999");
  EXPECT_EQ((*read)[9999].object_id, "id9999");
}

// One repository serves the whole suite, as building it runs git several times. The tests only
// read it, so their order does not matter; a test that changes files or commits needs a repository
// of its own.
class SourceListings : public ::testing::Test {
 protected:
  // The order of writes and commits is what the tests rely on. src/c.py comes after the first
  // commit, so first_ has two files in src and second_ has three. The untracked and ignored files
  // come after both commits, so only the working tree has them.
  static void SetUpTestSuite() {
    repo_ = new TestRepo();
    repo_->write("src/a.py", "print('a')\n");
    repo_->write("src/b.py", "print('b')\n");
    repo_->write("docs/guide.md", "# guide\n");
    repo_->write("name with space.txt", "s\n");
    repo_->write(".gitignore", "*.log\n");
    // The executable bit and the symlink are set before the commit, so that the tree can hold an
    // entry of each kind.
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
  // Static because SetUpTestSuite runs once, before a fixture object exists. Owned here and
  // deleted in TearDownTestSuite.
  static TestRepo* repo_;
  static std::string first_;
  static std::string second_;
};
TestRepo* SourceListings::repo_ = nullptr;
std::string SourceListings::first_;
std::string SourceListings::second_;

TEST_F(SourceListings, RevisionListingMatchesLsTree) {
  SourceStore store(repo_->root(), first_);
  // The result has two layers: an empty optional means there is no store to list from, and the
  // inner result holds either the listing or an error. An empty path list asks for the whole tree.
  auto listing = run_git_listing(&store, {});
  ASSERT_TRUE(listing.has_value());
  ASSERT_TRUE(listing->ok()) << listing->error().message();
  // Oracle: git's own listing of regular files with their ids and sizes.
  std::vector<std::string> expected;
  // Recursive, NUL-separated and with sizes, so names need no unquoting and each record carries
  // what an entry holds.
  for (const std::string& rec : output_fields(repo_->git({"ls-tree", "-r", "-z", "-l", first_}).out, '\0')) {
    // Matches the mode at position 0 only. Symlinks leave the expected side because the listing
    // holds regular files alone.
    if (rec.rfind("120000 ", 0) == 0) continue;
    expected.push_back(rec);
  }
  const TreeListing& entries = *listing->value();
  ASSERT_EQ(entries.size(), expected.size());
  // Compared index by index, so the listing must also keep git's order.
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    // "<mode> blob <oid> <padded size>\t<path>"
    std::istringstream head(expected[i].substr(0, expected[i].find('\t')));
    std::string mode, type, oid;
    uint64_t size = 0;
    // Stream extraction skips runs of blanks, which takes care of the padding before the size.
    head >> mode >> type >> oid >> size;
    const TreeEntry& e = entries[i];
    // git prints paths relative to the root, while entries hold them joined to it.
    EXPECT_EQ(e.path, repo_->path(expected[i].substr(expected[i].find('\t') + 1)));
    EXPECT_EQ(e.object_id, oid);
    EXPECT_EQ(e.size, size);
  }
  for (const TreeEntry& e : entries) EXPECT_EQ(entries.find(e.path), &e);
  EXPECT_EQ(entries.find(repo_->path("link.py")), nullptr);
  EXPECT_EQ(entries.find(repo_->path("src")), nullptr);
  // Looks through the entries themselves, since a null from find alone would not show that the
  // link was left out.
  bool has_link = std::any_of(entries.begin(), entries.end(),
                              [](const TreeEntry& e) { return e.path.ends_with("/link.py"); });
  EXPECT_FALSE(has_link);

  // At first_, src holds a.py and b.py; link.py lies at the top level and c.py came later.
  auto filtered = run_git_listing(&store, {"src"});
  ASSERT_TRUE(filtered->ok());
  EXPECT_EQ(filtered->value()->size(), 2u);
}

TEST_F(SourceListings, AStoppedRunGetsNoListingAndLeavesNoneKept) {
  SourceStore store(repo_->root(), first_);
  {
    auto run = RunState::create(ResourceLimits::from_env(60), 60);
    // Cancelled before the listing starts. run_git_listing takes no run argument, so it learns of
    // this from the run that the guard makes current on this thread.
    run->cancel_flag()->cancel();
    CurrentRunGuard installed(run);
    auto stopped = run_git_listing(&store, {});
    ASSERT_TRUE(stopped.has_value());
    ASSERT_FALSE(stopped->ok());
    EXPECT_EQ(stopped->error().payload_as<GitError>()->kind(), GitError::Kind::Cancelled);
  }
  // The cancelled attempt must not be stored, or later callers of this store would get its failure
  // or a partial listing.
  EXPECT_EQ(store.whole_listing(), nullptr);
  auto run = RunState::create(ResourceLimits::from_env(60), 60);
  CurrentRunGuard installed(run);
  auto listed = run_git_listing(&store, {});
  ASSERT_TRUE(listed->ok());
  // Same pointer: the listing handed out is the one the store keeps.
  EXPECT_EQ(store.whole_listing(), listed->value());
}

TEST_F(SourceListings, NoStoreMeansTheListingDoesNotApply) { EXPECT_FALSE(run_git_listing(nullptr, {}).has_value()); }

TEST_F(SourceListings, OutsideTextNeverReachesGitAsAnOption) {
  // A revision that starts with a dash could be read by git as an option. It is refused with
  // InvalidRange, an error inside a present result, because a store does exist.
  SourceStore bad_rev(repo_->root(), "--output=/tmp/quorvel-listing-test");
  auto r = run_git_listing(&bad_rev, {});
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().payload_as<GitError>()->kind(), GitError::Kind::InvalidRange);

  SourceStore store(repo_->root(), "HEAD");
  // Pathspec magic, an option, an absolute path and a climb above the root are each refused with
  // InvalidPath.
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
  // Paths come back relative to the root and in tree order, so no sort is needed. link.py is
  // missing because the revision listing drops symlinks.
  EXPECT_EQ(at_rev.value(), expected);

  // A null store selects the working tree. Both sides are sorted because only the set of files is
  // compared here.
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
  // Unlike the revision listing, the working tree listing does include symlinks.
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
  // The number in each text makes the blobs distinct while sizes vary. For i = 100 the file is
  // d2/f100.txt with three x's and "100\n", 7 bytes.
  for (int i = 0; i < 700; ++i) {
    const std::string n = std::to_string(i);
    repo.write("d" + std::to_string(i % 7) + "/f" + n + ".txt",
               std::string(static_cast<size_t>(i % 97), 'x') + n + "\n");
  }
  // Twenty paths with the same text share one blob id, so a size found once has to reach all of
  // them.
  for (int i = 0; i < 20; ++i) repo.write("same/s" + std::to_string(i) + ".txt", "shared\n");
  repo.write("gone.txt", "soon missing\n");
  const std::string commit = repo.commit("many");
  const std::string gone = repo.must({"rev-parse", commit + ":gone.txt"});
  // A loose object lies in a directory named by the first two digits of its id. The check is fatal
  // because without the removal the missing blob is not tested.
  ASSERT_EQ(::unlink(repo.path(".git/objects/" + gone.substr(0, 2) + "/" + gone.substr(2)).c_str()), 0);

  SourceStore store(repo.root(), commit);
  auto listing = run_git_listing(&store, {});
  ASSERT_TRUE(listing && listing->ok()) << listing->error().message();
  std::vector<std::string> want, got;
  for (const std::string& rec : output_fields(repo.git({"ls-tree", "-r", "-z", "-l", commit}).out, '\0')) {
    std::istringstream head(rec.substr(0, rec.find('\t')));
    // The size is read as text here, as git prints BAD for the missing blob and a number would
    // fail to parse.
    std::string mode, type, oid, size;
    head >> mode >> type >> oid >> size;
    if (size == "BAD") continue;
    want.push_back(repo.path(rec.substr(rec.find('\t') + 1)) + " " + oid + " " + std::to_string(std::stoull(size)));
  }
  for (const TreeEntry& e : *listing->value())
    got.push_back(std::string(e.path) + " " + std::string(e.object_id) + " " + std::to_string(e.size));
  // 700 numbered files and 20 shared ones, without gone.txt. This also rules out a match between
  // two empty lists.
  ASSERT_EQ(want.size(), 720u);
  EXPECT_EQ(got, want);

  // Only hexadecimal ids are asked for: a revision or a path never reaches
  // the child as a name to resolve.
  const std::string shared = repo.must({"rev-parse", commit + ":same/s0.txt"});
  const std::string a_path = commit + ":a";
  // Answers line up with the ids asked for. The shared text is 7 bytes, and the deleted blob's
  // well-formed id gets an empty slot like the refused names, without failing the call. The views
  // do not own their text, hence the named a_path.
  auto sizes = object_sizes(repo.root(), std::vector<std::string_view>{shared, "HEAD", a_path, "", gone});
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
  ASSERT_EQ(first->value()->size(), 2u);
  // With the directory renamed, a git child started from here on fails, so a success below can
  // only come from the kept listing.
  ASSERT_EQ(::rename(repo.path(".git").c_str(), repo.path(".git-gone").c_str()), 0);
  auto again = run_git_listing(&store, {});
  ASSERT_TRUE(again && again->ok());
  EXPECT_EQ(again->value(), first->value());  // the same listing, shared
  auto limited = run_git_listing(&store, {"lib"});
  EXPECT_TRUE(limited && !limited->ok());
  SourceStore fresh(repo.root(), commit);
  auto other = run_git_listing(&fresh, {});
  EXPECT_TRUE(other && !other->ok());
  // Put back so that the repository is whole again when TestRepo is destroyed.
  ASSERT_EQ(::rename(repo.path(".git-gone").c_str(), repo.path(".git").c_str()), 0);
}
