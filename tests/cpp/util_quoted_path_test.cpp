// Paths quoted as git quotes them: git's own listing of every byte a file
// name can hold is the oracle, and the module's unquoting takes each back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git/diff_paths.h"
#include "git_test_repo.h"
#include "util/quoted_path.h"
#include "util/text.h"

using namespace quorvel;
using namespace quorvel::git_testing;

TEST(GitQuotedPath, PlainPathsStayAsTheyAre) {
  for (std::string_view plain : {"", "a.py", "src/a b/-x.py", "odd'name`$(x).py", "gen/z).x"}) {
    EXPECT_EQ(git_quoted_path(plain), plain);
  }
  std::string out = "> ";
  append_git_quoted_path(out, "a\nb");
  EXPECT_EQ(out, "> \"a\\nb\"");
}

TEST(GitQuotedPath, EveryByteAsGitListsIt) {
  // One file per byte a name can hold (all but NUL and '/'), named
  // "b<byte>x": git's listing without -z quotes each one.
  TestRepo repo;
  std::vector<std::string> names;
  for (int c = 1; c < 256; ++c) {
    if (c == '/') continue;
    names.push_back("b" + std::string(1, static_cast<char>(c)) + "x");
    repo.write(names.back(), "x\n");
  }
  repo.must({"add", "-A"});
  for (const std::string& name : names) {
    const std::string listed = repo.must({"-c", "core.quotePath=true", "ls-files", "--", ":(literal)" + name});
    EXPECT_EQ(git_quoted_path(name), listed) << static_cast<int>(static_cast<unsigned char>(name[1]));
    // No quoted name holds a line break or a byte past ASCII.
    const std::string quoted = git_quoted_path(name);
    for (char ch : quoted) EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7f);
    if (is_valid_utf8(name)) {
      EXPECT_EQ(unquote_git_path(quoted), name);
    }
  }
}
