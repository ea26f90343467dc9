// The working-tree fingerprint of a pending change and the private review
// markers written under it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "git_test_repo.h"
#include "hook/fingerprint.h"
#include "hook/markers.h"

namespace quorvel {
namespace {

using git_testing::TempDir;
using git_testing::TestRepo;

TEST(WorktreeFingerprint, NamesExactlyThePendingChange) {
  TestRepo repo;
  repo.write("a.txt", "one\n");
  repo.write(".gitignore", "*.log\n");
  repo.commit("first");
  repo.write("a.txt", "two\n");
  repo.commit("second");

  const std::optional<std::string> clean = snapshot_worktree(repo.root(), "HEAD");
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->size(), 16u);
  EXPECT_EQ(snapshot_worktree(repo.root(), "HEAD"), clean);

  repo.write("a.txt", "three\n");
  const std::optional<std::string> edited = snapshot_worktree(repo.root(), "HEAD");
  EXPECT_NE(edited, clean);
  repo.must({"add", "a.txt"});
  EXPECT_EQ(snapshot_worktree(repo.root(), "HEAD"), edited);  // staging changes nothing

  repo.write("debug.log", "x\n");
  EXPECT_EQ(snapshot_worktree(repo.root(), "HEAD"), edited);  // ignored
  repo.write("new.txt", "x\n");
  EXPECT_NE(snapshot_worktree(repo.root(), "HEAD"), edited);  // untracked

  EXPECT_EQ(snapshot_worktree(repo.root(), "HEAD~1..HEAD"), snapshot_worktree(repo.root(), "HEAD~1...HEAD"));
  EXPECT_EQ(snapshot_worktree(repo.root(), "HEAD~1.."), snapshot_worktree(repo.root(), "HEAD~1..HEAD"));
  EXPECT_NE(snapshot_worktree(repo.root(), "HEAD~1..HEAD"), snapshot_worktree(repo.root(), "HEAD"));
  for (const char* bad : {"no-such-rev", "--output=/tmp/x", "HEAD..--exec=x", "a b"})
    EXPECT_EQ(snapshot_worktree(repo.root(), bad), std::nullopt) << bad;
}

TEST(WorktreeFingerprint, Fnv1a) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

class CacheEnv {
 public:
  explicit CacheEnv(const std::string& value) {
    if (const char* old = std::getenv("QUORVEL_CACHE_DIR")) previous_ = old;
    ::setenv("QUORVEL_CACHE_DIR", value.c_str(), 1);
  }
  ~CacheEnv() {
    if (previous_)
      ::setenv("QUORVEL_CACHE_DIR", previous_->c_str(), 1);
    else
      ::unsetenv("QUORVEL_CACHE_DIR");
  }

 private:
  std::optional<std::string> previous_;
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ReviewMarkers, PrivateFilesWrittenAtomically) {
  TempDir dir("impact-markers");
  CacheEnv env(dir.path());
  ASSERT_EQ(cache_dir(), dir.path() + "/quorvel");
  write_review_marker("id-0123456789abcdef", "quorvel impact for x", true);
  const std::string path = dir.path() + "/quorvel/seen/id-0123456789abcdef";
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.path() + "/quorvel"), 0700u);
  EXPECT_EQ(mode_of(dir.path() + "/quorvel/seen"), 0700u);
  EXPECT_EQ(read_review_marker("id-0123456789abcdef", 900),
            std::make_pair(std::string("quorvel impact for x"), true));
  write_review_marker("id-0123456789abcdef", "", false);
  EXPECT_EQ(read_review_marker("id-0123456789abcdef", 900), std::make_pair(std::string(), false));
  EXPECT_EQ(read_fresh_marker("id-0123456789abcdef", 0), std::nullopt);  // too old for a zero age limit
  EXPECT_EQ(read_fresh_marker("id-missing", 900), std::nullopt);
  // Names that are not one plain file name are refused.
  for (const char* bad : {"../x", "a/b", ".hidden", ""}) {
    write_marker(bad, "x");
    EXPECT_EQ(read_fresh_marker(bad, 900), std::nullopt) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/quorvel/x"));

  // A link planted where the marker goes is replaced, never written through.
  const std::string outside = dir.path() + "/outside.txt";
  git_testing::run_argv({"sh", "-c", "printf keep > outside.txt"}, dir.path());
  std::filesystem::create_symlink(outside, dir.path() + "/quorvel/seen/id-link");
  write_marker("id-link", "new");
  EXPECT_EQ(read_fresh_marker("id-link", 900), "new");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.path() + "/quorvel/seen/id-link")));
}

TEST(ReviewMarkers, ACacheDirectoryThatIsALinkIsRefused) {
  TempDir dir("impact-markers");
  std::filesystem::create_directories(dir.path() + "/real");
  std::filesystem::create_directories(dir.path() + "/base");
  std::filesystem::create_directory_symlink(dir.path() + "/real", dir.path() + "/base/quorvel");
  EXPECT_FALSE(ensure_private_dir(dir.path() + "/base/quorvel"));
  EXPECT_TRUE(ensure_private_dir(dir.path() + "/real/sub"));
  EXPECT_EQ(mode_of(dir.path() + "/real/sub"), 0700u);
}

}  // namespace
}  // namespace quorvel
