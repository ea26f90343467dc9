// trusted_dir_path walks a path one component at a time: the directory it
// reaches, and the error of one it cannot, are the system's own resolution
// of the path (realpath and open), whatever links and ".." it holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "git_test_repo.h"
#include "util/private_files.h"

using namespace quorvel;
using quorvel::git_testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::string system_resolution(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return "";
  std::string out(resolved);
  ::free(resolved);
  return out;
}

int system_error_opening_dir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  return errno;
}

// A tree of the user's own with links of every shape: relative ones that
// climb, absolute ones, a link to a link, ".." right after a link, a loop,
// a dangling link and a link to a file.
std::string make_tree(const TempDir& tmp) {
  const std::string t = tmp.path();
  fs::create_directories(t + "/a/b/c");
  std::ofstream(t + "/a/file") << "x";
  fs::create_directory_symlink("../a/b", t + "/a/up");
  fs::create_directory_symlink(t + "/a/b/c", t + "/abs");
  fs::create_directory_symlink("up", t + "/a/chain");
  fs::create_directory_symlink("abs/..", t + "/dots");
  fs::create_directory_symlink("loop", t + "/loop");
  fs::create_directory_symlink("missing", t + "/dangling");
  fs::create_symlink("a/file", t + "/to-file");
  return t;
}

}  // namespace

TEST(PrivateFiles, TrustedDirectoryPathsAreTheSystemsResolution) {
  TempDir tmp("private-files");
  const std::string t = make_tree(tmp);
  for (const char* row : {"", "/a/up", "/a/up/c", "/abs", "/a/chain/c/..", "/dots", "/a/./b//c/../c/", "/abs/../../b",
                          "/a/chain/../../a/up/../../abs"}) {
    const TrustedDir got = trusted_dir_path(t + row);
    EXPECT_EQ(got.path, system_resolution(t + row)) << row;
    EXPECT_EQ(got.error, 0) << row;
  }
  EXPECT_EQ(trusted_dir_path("/").path, "/");
  EXPECT_EQ(trusted_dir_path("/..").path, "/");
}

TEST(PrivateFiles, PathsThatReachNoDirectoryGetTheSystemsError) {
  TempDir tmp("private-files");
  const std::string t = make_tree(tmp);
  for (const char* row : {"/none", "/none/below", "/a/file", "/a/file/below", "/loop", "/loop/below", "/dangling",
                          "/to-file", "/a/up/c/none"}) {
    const TrustedDir got = trusted_dir_path(t + row);
    EXPECT_EQ(got.path, "") << row;
    EXPECT_EQ(got.error, system_error_opening_dir(t + row)) << row;
    EXPECT_NE(got.error, 0) << row;
  }
}

TEST(PrivateFiles, MissingLevelsAreMadeBelowTheResolvedPath) {
  TempDir tmp("private-files");
  const std::string t = make_tree(tmp);
  // Made through the user's own links, where the system would make them.
  ASSERT_TRUE(open_private_dirs(t + "/a/up/new/deeper", "x/y"));
  EXPECT_TRUE(fs::is_directory(t + "/a/b/new/deeper/x/y"));
  EXPECT_EQ(fs::status(t + "/a/b/new").permissions(), fs::perms::owner_all);
  // A file on the way makes nothing.
  EXPECT_FALSE(open_private_dirs(t + "/a/file/new", "x"));
  // Nor does a relative base, which would lie wherever the process runs.
  EXPECT_FALSE(open_private_dirs("quorvel-relative-base", "x"));
  EXPECT_FALSE(fs::exists("quorvel-relative-base"));
}
