// The private object directory of a written tree: which commands read it,
// how its path reaches git, and when it is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core_test_env.h"
#include "git/diff.h"
#include "git/ignore.h"
#include "git/range.h"
#include "git/runner.h"
#include "git/temp_objects.h"
#include "git/temp_objects_internal.h"
#include "git_test_repo.h"

using namespace quorvel;
using namespace quorvel::git_testing;

namespace {

// The value a prepared command gives the variable, none when it removes it.
std::optional<std::string> env_of(const GitCommand& cmd, const std::string& name) {
  std::optional<std::string> value;
  for (const auto& [n, v] : cmd.env)
    if (n == name) value = v;
  return value;
}

std::optional<std::string> alternates_of(const std::string& dir) {
  return env_of(git_command(dir), "GIT_ALTERNATE_OBJECT_DIRECTORIES");
}

void stage_a_change(const TestRepo& repo) {
  repo.write("a.txt", "one\n");
  repo.commit("one");
  repo.write("a.txt", "two\n");
  repo.must({"add", "a.txt"});
}

}  // namespace

TEST(TempObjects, CommandsOfTheSameWorkTreeReadThemWhileTheyAreHeld) {
  TempDir tmp("tmpdir");
  testing_env::ScopedEnv tmpdir("TMPDIR", tmp.path());
  TestRepo repo;
  stage_a_change(repo);
  TestRepo other;
  std::filesystem::create_directories(repo.path("sub/deeper"));
  const std::string link = tmp.path() + "/link";
  std::filesystem::create_directory_symlink(repo.root(), link);
  std::string private_dir;
  {
    auto staged = staged_tree(repo.root(), {});
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    private_dir = staged->objects->path();
    const std::string objects = staged->objects->objects();
    EXPECT_EQ(objects, private_dir + "/objects");
    for (const std::string& dir : {repo.root(), repo.path("sub/deeper"), link, link + "/sub"})
      EXPECT_EQ(alternates_of(dir), objects) << dir;
    EXPECT_EQ(alternates_of(other.root()), std::nullopt);  // another repository never sees them
    EXPECT_EQ(alternates_of(repo.root() + "-suffix"), std::nullopt);
    // Two trees held at once: both are read.
    auto second = staged_tree(repo.root(), {});
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(alternates_of(repo.root()), objects + ":" + second->objects->objects());
    // The module reads the tree; plain git in the repository does not find it.
    auto type = run_git(repo.root(), {"cat-file", "-t", staged->tree});
    ASSERT_TRUE(type.ok()) << type.error().message();
    EXPECT_EQ(*type, "tree\n");
    EXPECT_NE(repo.git({"cat-file", "-e", staged->tree}).status, 0);
  }
  EXPECT_EQ(alternates_of(repo.root()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(private_dir));
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("quorvel-objects-")) << e.path();
}

TEST(TempObjects, APathWithTheSeparatorReachesGitQuoted) {
  EXPECT_EQ(alternate_entry("/tmp/plain"), "/tmp/plain");
  EXPECT_EQ(alternate_entry("/tmp/a:b"), "\"/tmp/a:b\"");
  EXPECT_EQ(alternate_entry("/t:\"q\"\\x\n"), "\"/t:\\\"q\\\"\\\\x\\012\"");
  EXPECT_EQ(alternate_entry("#x"), "\"#x\"");
  // A temporary directory whose path holds ':' still serves the staged road.
  TempDir tmp("tmpdir");
  const std::string colon = tmp.path() + "/a:b";
  std::filesystem::create_directory(colon);
  testing_env::ScopedEnv tmpdir("TMPDIR", colon);
  TestRepo repo;
  stage_a_change(repo);
  auto staged = resolve_range(repo.root(), std::string_view("staged"));
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  EXPECT_TRUE(staged->tree_range->objects->path().starts_with(colon + "/quorvel-objects-"));
  auto diff = unified_diff_text(repo.root(), *staged->spec, {});
  ASSERT_TRUE(diff.ok()) << diff.error().message();
  EXPECT_NE(diff->find("-one\n+two\n"), std::string::npos) << *diff;
}

// Which directory the temporary files go to, for TMPDIR set to directories
// made here: itself (links resolved) only when nobody else can swap what is
// made in it, else the user's private directory below XDG_CACHE_HOME.
TEST(TempObjects, TheTemporaryRootIsOneNobodyElseCanSwap) {
  namespace fs = std::filesystem;
  TempDir tmp("tmproot");
  const std::string t = tmp.path();
  testing_env::ScopedEnv xdg("XDG_CACHE_HOME", t + "/xdg");
  const std::string fallback = t + "/xdg/quorvel/tmp";
  const std::pair<const char*, fs::perms> dirs[] = {
      {"own", fs::perms(0755)},   {"sticky", fs::perms(01777)}, {"open", fs::perms(0777)},
      {"group", fs::perms(0775)}, {"open/inner", fs::perms(0700)}, {"foreign", fs::perms(0755)}};
  for (const auto& [name, mode] : dirs) {
    fs::create_directories(t + "/" + name);
    fs::permissions(t + "/" + name, mode);
  }
  fs::create_directory_symlink(t + "/own", t + "/link");
  std::ofstream(t + "/file") << "x";
  ASSERT_EQ(::mkfifo((t + "/fifo").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((t + "/foreign").c_str(), 12345, 12345), 0);
  }
  struct Case {
    std::string tmpdir;
    std::optional<std::string> expected;  // none: an error
  };
  const Case cases[] = {
      {t + "/own", t + "/own"},
      {t + "/own/", t + "/own"},
      {t + "/link", t + "/own"},
      {t + "/sticky", t + "/sticky"},
      {t + "/open", fallback},  // writable by others without the sticky bit
      {t + "/group", fallback},
      {t + "/open/inner", fallback},  // private itself, but its parent is not
      {t + "/foreign", root ? fallback : t + "/foreign"},  // another user's (only root can make one)
      {".", fallback},  // relative: never below the working directory
      {"tmp", fallback},
      {t + "/missing", std::nullopt},  // nothing there
      {t + "/missing/below", std::nullopt},
      {t + "/file", fallback},  // any entry but a directory: another user may have put it there
      {t + "/fifo", fallback},
      {t + "/file/below", fallback},
  };
  for (const Case& c : cases) {
    testing_env::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    Result<std::string> got = temp_dir();
    if (!c.expected) {
      EXPECT_FALSE(got.ok()) << c.tmpdir;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.tmpdir << ": " << got.error().message();
    EXPECT_EQ(*got, *c.expected) << c.tmpdir;
  }
  EXPECT_EQ(fs::status(fallback).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(t + "/xdg/quorvel").permissions(), fs::perms(0700));
  {
    // The staged road's objects and index go to the private directory.
    TestRepo repo;
    stage_a_change(repo);
    testing_env::ScopedEnv tmpdir("TMPDIR", t + "/open");
    auto staged = staged_tree(repo.root(), {});
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    EXPECT_TRUE(staged->objects->path().starts_with(fallback + "/quorvel-objects-")) << staged->objects->path();
    std::vector<std::string> shared;
    for (const auto& e : fs::directory_iterator(t + "/open")) shared.push_back(e.path().filename().string());
    EXPECT_EQ(shared, std::vector<std::string>{"inner"});
  }
  {
    // No private directory to fall back to: an error, never the shared one.
    testing_env::ScopedEnv tmpdir("TMPDIR", t + "/open");
    testing_env::ScopedEnv no_xdg("XDG_CACHE_HOME", std::nullopt);
    testing_env::ScopedEnv no_home("HOME", "relative");
    EXPECT_FALSE(temp_dir().ok());
  }
  // A regular file as the private directory's place.
  {
    testing_env::ScopedEnv tmpdir("TMPDIR", t + "/open");
    fs::create_directories(t + "/xdg2/quorvel");
    std::ofstream(t + "/xdg2/quorvel/tmp") << "x";
    testing_env::ScopedEnv other_xdg("XDG_CACHE_HOME", t + "/xdg2");
    EXPECT_FALSE(temp_dir().ok());
  }
}
