// The working-tree fingerprint, with git as the oracle for top level, base
// commit and blob ids.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "effective_config/effective_config.h"
#include "git_test_repo.h"
#include "hook/fingerprint.h"

namespace quorvel::hook {
namespace {

using git_testing::TestRepo;

// The fingerprint of the given entries (path, mode, id) computed from git's
// own answers for the top level and the base commit.
std::string expected(const TestRepo& repo, const std::string& base_rev,
                     const std::vector<std::array<std::string, 3>>& entries) {
  // Every field is closed by a zero byte, so neighbouring fields cannot run together: "ab", "c"
  // and "a", "bc" give different inputs. The order is engine version, top level, base commit, then
  // path, mode and id for each entry.
  std::string input;
  auto add = [&](const std::string& s) { input.append(s).push_back('\0'); };
  add(kEngineVersion);
  add(repo.must({"rev-parse", "--show-toplevel"}));
  // An empty base_rev still adds its zero byte, so the fields after it keep their places.
  add(base_rev.empty() ? "" : repo.rev(base_rev));
  for (const auto& e : entries) {
    for (const auto& f : e) add(f);
  }
  return fnv1a_hex(input);
}

TEST(Fingerprint, NamesExactlyThePendingChange) {
  TestRepo repo;
  repo.write("a.txt", "one\n");
  repo.write("b.txt", "two\n");
  repo.write(".gitignore", "*.log\n");
  repo.commit("first");
  // With nothing pending, the input is just the three leading fields.
  const auto clean = snapshot_worktree(repo.root(), "HEAD");
  EXPECT_EQ(clean, expected(repo, "HEAD", {}));

  repo.write("a.txt", "one changed\n");
  const auto edited = snapshot_worktree(repo.root(), "HEAD");
  // hash-object works out the blob id from the file in the working tree, so the id is known before
  // anything is staged.
  const std::string blob = repo.must({"hash-object", "a.txt"});
  EXPECT_EQ(edited, expected(repo, "HEAD", {{"a.txt", "100644", blob}}));
  repo.must({"add", "a.txt"});
  EXPECT_EQ(snapshot_worktree(repo.root(), "HEAD"), edited);  // staging alone changes nothing

  repo.write("debug.log", "ignored\n");
  EXPECT_EQ(snapshot_worktree(repo.root(), "HEAD"), edited);
  // An untracked file that is not ignored counts as part of the change. Entries are listed in path
  // order: a.txt, then new.txt.
  repo.write("new.txt", "new\n");
  const std::string new_blob = repo.must({"hash-object", "new.txt"});
  EXPECT_EQ(snapshot_worktree(repo.root(), "HEAD"),
            expected(repo, "HEAD", {{"a.txt", "100644", blob}, {"new.txt", "100644", new_blob}}));

  // The base never had new.txt, so removing it drops its entry altogether. b.txt is in the base,
  // so its removal has to show up as an entry of its own.
  std::filesystem::remove(repo.path("new.txt"));
  std::filesystem::remove(repo.path("b.txt"));
  EXPECT_EQ(snapshot_worktree(repo.root(), "HEAD"),
            expected(repo, "HEAD", {{"a.txt", "100644", blob}, {"b.txt", "000000", "deleted"}}));
}

TEST(Fingerprint, RangesAndFailures) {
  TestRepo repo;
  repo.write("a.txt", "1\n");
  const std::string first = repo.commit("first");
  repo.write("a.txt", "2\n");
  const std::string second = repo.commit("second");
  // Present while both ends of the range are commits, so it must not appear among the entries
  // expected below.
  repo.write("untracked.txt", "u\n");
  const auto two = snapshot_worktree(repo.root(), first + ".." + second);
  ASSERT_TRUE(two);
  // Three dots start from the merge base. As first is an ancestor of second, that is first itself,
  // and the result matches two dots.
  EXPECT_EQ(two, snapshot_worktree(repo.root(), first + "..." + second));
  EXPECT_EQ(two, snapshot_worktree(repo.root(), first + ".."));
  EXPECT_EQ(two, expected(repo, first, {{"a.txt", "100644", repo.rev(second + ":a.txt")}}));
  EXPECT_EQ(snapshot_worktree(repo.root(), "no-such-rev"), std::nullopt);
  // Text that git would read as an option has to fail as a revision, at the start of the range or
  // after the dots.
  EXPECT_EQ(snapshot_worktree(repo.root(), "--output=/tmp/x"), std::nullopt);
  EXPECT_EQ(snapshot_worktree(repo.root(), "HEAD..--cached"), std::nullopt);
  git_testing::TempDir plain;
  EXPECT_EQ(snapshot_worktree(plain.path(), "HEAD"), std::nullopt);

  // The same change in a second clone has another name.
  git_testing::TempDir other;
  git_testing::run_argv({"git", "clone", "-q", repo.root(), other.path() + "/c"}, other.path());
  std::ofstream(other.path() + "/c/untracked.txt") << "u\n";
  // Both trees have the same HEAD commit and the same untracked content, so only the top-level
  // path tells them apart.
  const auto here = snapshot_worktree(repo.root(), "HEAD");
  const auto there = snapshot_worktree(other.path() + "/c", "HEAD");
  ASSERT_TRUE(here && there);
  EXPECT_NE(*here, *there);
}

TEST(Fingerprint, SubmoduleCheckoutsByTheirHead) {
  TestRepo sub;
  sub.write("s.txt", "s\n");
  const std::string s1 = sub.commit("s1");
  sub.write("s.txt", "s2\n");
  const std::string s2 = sub.commit("s2");
  TestRepo repo;
  repo.write("top.txt", "t\n");
  repo.commit("top");
  // By default git refuses local file clones for submodules; the setting applies to this one
  // command.
  repo.must({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.root(), "mod"});
  repo.must({"-C", "mod", "checkout", "-q", s1});
  repo.commit("with submodule");
  // Moving the checkout after the commit makes the submodule's HEAD the only pending difference.
  repo.must({"-C", "mod", "checkout", "-q", s2});
  // A submodule has no blob, so its entry carries git's mode 160000 and the checked-out commit
  // behind "head-".
  EXPECT_EQ(snapshot_worktree(repo.root(), "HEAD"), expected(repo, "HEAD", {{"mod", "160000", "head-" + s2}}));
}

}  // namespace
}  // namespace quorvel::hook
