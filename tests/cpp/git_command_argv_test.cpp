// The arguments every git child gets: work-tree comparisons never look into
// submodules, no command recurses into them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "git/runner.h"
#include "git_test_repo.h"

using namespace quorvel;
using namespace quorvel::git_testing;

TEST(GitCommandArgv, WorkTreeComparisonsNeverLookIntoSubmodules) {
  TestRepo repo;
  for (const char* sub : {"diff", "diff-files", "diff-index", "status"}) {
    GitCommand cmd = git_command(repo.root());
    cmd.add_args({sub, "--name-only", "--"});
    std::vector<std::string> argv = cmd.argv();
    auto at = std::find(argv.begin(), argv.end(), sub);
    ASSERT_NE(at, argv.end());
    EXPECT_EQ(std::vector<std::string>(at, argv.end()),
              (std::vector<std::string>{sub, "--ignore-submodules=dirty", "--name-only", "--"}));
    EXPECT_EQ(cmd.args, (std::vector<std::string>{sub, "--name-only", "--"}));  // what error texts name
  }
  GitCommand listing = git_command(repo.root());
  listing.add_args({"ls-files", "-z"});
  std::vector<std::string> argv = listing.argv();
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"ls-files", "-z"}));
  // No command recurses into submodules, nor shows their changes inline.
  EXPECT_NE(std::find(argv.begin(), argv.end(), "submodule.recurse=false"), argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "diff.submodule=short"), argv.end());
}
