// Diff range resolution, compared with git's own answers (merge-base,
// rev-list, write-tree) on small repositories; staged trees and their
// temporary index; windows; commit counts; range commits for provenance.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "git/checks.h"
#include "git/commits.h"
#include "git/git_error.h"
#include "git/range.h"
#include "core_test_env.h"
#include "git/range_internal.h"
#include "git_test_repo.h"
#include "resource/cancel.h"
#include "resource/run_state.h"

using namespace quorvel;
using namespace quorvel::git_testing;

namespace {

std::string date_ago(long seconds) { return "@" + std::to_string(std::time(nullptr) - seconds) + " +0000"; }

std::string fail_text(const Result<ResolvedRange>& r) { return r.ok() ? "<ok>" : r.error().message(); }

// A TMPDIR of the test's own, so that what the staged road leaves in the
// system temporary directory is seen without other processes' files.
struct PrivateTmp {
  TempDir dir{"tmpdir"};
  testing_env::ScopedEnv env{"TMPDIR", dir.path()};
};

// What the staged road left behind: anything of ours in the git directory,
// and the private object directories in TMPDIR.
std::vector<std::string> temp_index_leftovers(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(root + "/.git"))
    if (e.path().filename().string().starts_with("quorvel-")) found.push_back(e.path().string());
  const char* tmp = std::getenv("TMPDIR");
  for (const auto& e : std::filesystem::directory_iterator(tmp && *tmp ? tmp : "/tmp"))
    if (e.path().filename().string().starts_with("quorvel-objects-")) found.push_back(e.path().string());
  return found;
}

// The environment under which plain git reads the objects a staged tree wrote.
std::vector<std::string> reading(const TreeRange& range) {
  return {"GIT_ALTERNATE_OBJECT_DIRECTORIES=" + range.objects->objects()};
}

// main: m1 - m2 - m3 ; feature from m2: f1 - f2 - f3 ; HEAD on main. Commit
// dates: m1 ten days ago, m2 three days ago, the rest within the last hour.
class GitRangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new TestRepo();
    TestRepo& r = *repo_;
    r.write("a.txt", "1\n");
    r.commit("m1", date_ago(10 * 86400));
    r.write("a.txt", "2\n");
    r.commit("m2", date_ago(3 * 86400));
    r.must({"checkout", "-q", "-b", "feature"});
    for (int i = 1; i <= 3; ++i) {
      r.write("f.txt", std::to_string(i) + "\n");
      r.commit("f" + std::to_string(i), date_ago(3000 - i));
    }
    r.must({"checkout", "-q", "main"});
    r.write("a.txt", "3\n");
    r.commit("m3", date_ago(3600));
    r.must({"branch", "2d", "feature"});  // a branch whose name looks like a window
    r.must({"branch", "staged", "feature"});  // and one named like the staged keyword
    r.must({"checkout", "-q", "--orphan", "lonely"});
    r.commit("orphan", date_ago(100));
    r.must({"checkout", "-q", "-f", "main"});
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }
  static const std::string& root() { return repo_->root(); }
  static std::string rev(const std::string& r) { return repo_->rev(r); }
  static std::string before(uint64_t secs) {
    return repo_->must({"rev-list", "-1", "--before=" + std::to_string(secs) + " seconds ago", "HEAD"});
  }
  static TestRepo* repo_;
};
TestRepo* GitRangeTest::repo_ = nullptr;

}  // namespace

TEST(GitRangeSplit, SidesAndDefaultHead) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> split;
  };
  const Case cases[] = {
      {"main..feature", std::pair{"main", "feature"}},
      {"  main...feature  ", std::pair{"main", "feature"}},
      {"main..", std::pair{"main", "HEAD"}},
      {"main...", std::pair{"main", "HEAD"}},
      {"HEAD~2", std::nullopt},
      {"..HEAD", std::nullopt},
      {"a b..c", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto s = split_diff_range(c.text);
    ASSERT_EQ(s.has_value(), c.split.has_value()) << c.text;
    if (s) {
      EXPECT_EQ(s->left, c.split->first) << c.text;
      EXPECT_EQ(s->right, c.split->second) << c.text;
    }
  }
}

TEST(GitRangeWindow, ComponentsUnitsAndShapes) {
  struct Case {
    const char* text;
    std::optional<uint64_t> seconds;
    bool shaped;
  };
  const Case cases[] = {
      {"24h", 86400, true},          {"8d", 8 * 86400, true},     {"90min", 5400, true},
      {"1h30m", 5400, true},         {"1H30M", 5400, true},       {"1h 30m", 5400, true},
      {"2d4h", 187200, true},        {"2 weeks", 1209600, true},  {"45secs", 45, true},
      {"3hrs", 10800, true},         {"0h", 0, true},             {"1.5h", std::nullopt, true},
      {"1234567890h", std::nullopt, true}, {"5 minutes ago", std::nullopt, false},
      {"h", std::nullopt, false},    {"HEAD", std::nullopt, false}, {"24hx", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_window_seconds(c.text), c.seconds) << c.text;
    EXPECT_EQ(is_window_shaped(c.text), c.shaped) << c.text;
  }
  // A sum beyond 64 bits is no window.
  std::string huge;
  for (int i = 0; i < 40000; ++i) huge += "999999999w";
  EXPECT_EQ(parse_window_seconds(huge), std::nullopt);
}

TEST_F(GitRangeTest, TwoSidedRangesStartAtTheMergeBase) {
  std::string base = repo_->must({"merge-base", "main", "feature"});
  ASSERT_EQ(base, rev("feature~3"));
  for (const char* text : {"main...feature", "  main...feature  ", "main..feature"}) {
    auto r = resolve_range(root(), std::string_view(text));
    ASSERT_TRUE(r.ok()) << fail_text(r);
    EXPECT_EQ(r->spec, base + ".." + rev("feature")) << text;
    EXPECT_FALSE(r->tree_range.has_value());
    EXPECT_FALSE(r->from_window);
  }
  // Nothing after the dots: the right side is HEAD.
  auto open = resolve_range(root(), std::string_view("feature.."));
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->spec, repo_->must({"merge-base", "feature", "HEAD"}) + ".." + rev("HEAD"));
  // No common ancestor, or a side that names nothing: the text as given.
  for (const char* text : {"main..lonely", "main..no-such-branch"}) {
    auto r = resolve_range(root(), std::string_view(text));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->spec, text);
  }
}

TEST_F(GitRangeTest, SingleRevisionsAndNoRange) {
  auto none = resolve_range(root(), std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->spec.has_value());
  for (const char* text : {"HEAD~2", "--staged", "--output=/tmp/x", "5 minutes ago"}) {
    auto r = resolve_range(root(), std::string_view(text));
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r->spec, text);
    EXPECT_FALSE(r->tree_range.has_value());
    EXPECT_FALSE(r->from_window);
  }
}

TEST_F(GitRangeTest, WindowsResolveToTheNewestOlderCommit) {
  struct Case {
    const char* text;
    uint64_t secs;
  };
  for (const Case& c : {Case{"24h", 86400}, Case{"8d", 8 * 86400}, Case{"90min", 5400}, Case{"1h30m", 5400},
                        Case{"1H 30M", 5400}}) {
    auto r = resolve_range(root(), std::string_view(c.text));
    ASSERT_TRUE(r.ok()) << fail_text(r);
    EXPECT_TRUE(r->from_window) << c.text;
    EXPECT_EQ(r->spec, before(c.secs)) << c.text;
  }
  EXPECT_EQ(resolve_range(root(), std::string_view("24h"))->spec, rev("main~1"));
  EXPECT_EQ(resolve_range(root(), std::string_view("8d"))->spec, rev("main~2"));
  // Nothing that old: the whole history, as the empty tree.
  auto all = resolve_range(root(), std::string_view("30d"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->spec, std::string(kEmptyTreeSha1));
  EXPECT_TRUE(all->from_window);
  // A revision of that name wins over the window.
  auto branch = resolve_range(root(), std::string_view("2d"));
  ASSERT_TRUE(branch.ok());
  EXPECT_EQ(branch->spec, "2d");
  EXPECT_FALSE(branch->from_window);
  // Window-shaped text that is no window and no revision.
  for (const char* text : {"1.5h", "1234567890h"}) {
    auto bad = resolve_range(root(), std::string_view(text));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), std::string("invalid duration '") + text +
                                         "': a window is whole <number><unit> components such as 24h, 8d, 90min "
                                         "or 1h30m");
  }
}

TEST_F(GitRangeTest, InterruptedResolutionIsAnErrorNotAnotherRange) {
  PrivateTmp tmp;
  for (const char* text : {"24h", "main...feature", "staged"}) {
    auto flag = std::make_shared<CancelFlag>();
    CancelTokenScope token(flag);
    RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    CurrentRunGuard guard(run);
    flag->cancel();
    auto r = resolve_range(root(), std::string_view(text));
    ASSERT_FALSE(r.ok()) << text << " resolved to " << r->spec.value_or("<none>");
    EXPECT_EQ(r.error().message(), "cancelled") << text;
  }
  EXPECT_TRUE(temp_index_leftovers(root()).empty());
}

TEST_F(GitRangeTest, CommitCounts) {
  EXPECT_EQ(rev_list_count(SplitRange{"main", "feature"}, root()), 3u);
  EXPECT_EQ(std::to_string(rev_list_count(SplitRange{"feature", "main"}, root())),
            repo_->must({"rev-list", "--count", "feature..main"}));
  EXPECT_EQ(rev_list_count(std::nullopt, root()), 0u);
  EXPECT_EQ(rev_list_count(SplitRange{"-n1", "main"}, root()), 0u);
  EXPECT_EQ(rev_list_count(SplitRange{"main", "no-such"}, root()), 0u);
}

TEST_F(GitRangeTest, RangeCommitsForProvenance) {
  EffectiveConfig config;
  config.scoring = "ego";
  auto two = resolve_range_commits(root(), std::string_view("main..feature"), config);
  EXPECT_EQ(two.diff_range, "main..feature");
  EXPECT_EQ(two.base, rev("main"));
  EXPECT_EQ(two.head, rev("feature"));
  EXPECT_FALSE(two.working_tree);
  EXPECT_EQ(two.config.scoring, "ego");
  auto one = resolve_range_commits(root(), std::string_view("HEAD~1"), config);
  EXPECT_EQ(one.base, rev("HEAD~1"));
  EXPECT_EQ(one.head, std::nullopt);
  EXPECT_TRUE(one.working_tree);
  auto none = resolve_range_commits(root(), std::nullopt, config);
  EXPECT_EQ(none.diff_range, std::nullopt);
  EXPECT_EQ(none.base, rev("HEAD"));
  EXPECT_TRUE(none.working_tree);
  auto open = resolve_range_commits(root(), std::string_view("feature.."), config);
  EXPECT_EQ(open.head, rev("HEAD"));
  EXPECT_EQ(open.base, rev("feature"));
  std::string tree = rev("HEAD^{tree}");
  auto staged = resolve_range_commits(root(), std::string_view(rev("HEAD") + ".." + tree), config);
  EXPECT_EQ(staged.head, tree);
  auto junk = resolve_range_commits(root(), std::string_view("nope..zzz"), config);
  EXPECT_EQ(junk.base, std::nullopt);
  EXPECT_EQ(junk.head, std::nullopt);
}

// A range that a stopped run never resolved is recorded as given; the staged
// keyword compares with the index and names no revision, even when a branch
// bears its name.
TEST_F(GitRangeTest, RangeCommitsOfTextsAsGiven) {
  struct Row {
    std::optional<std::string_view> range;
    bool working_tree;
  };
  const Row rows[] = {{std::nullopt, true},  {"staged", false},        {" --cached ", false},
                      {"HEAD~1", true},      {"main..feature", false}, {"feature..", false}};
  for (const Row& row : rows) {
    const std::string label(row.range.value_or("(none)"));
    RangeCommits given = unresolved_range_commits(row.range, EffectiveConfig());
    EXPECT_EQ(given.diff_range, row.range ? std::optional<std::string>(*row.range) : std::nullopt) << label;
    EXPECT_EQ(given.base, std::nullopt) << label;
    EXPECT_EQ(given.head, std::nullopt) << label;
    EXPECT_EQ(given.working_tree, row.working_tree) << label;
    EXPECT_EQ(resolve_range_commits(root(), row.range, EffectiveConfig()).working_tree, row.working_tree) << label;
  }
  RangeCommits staged = resolve_range_commits(root(), std::string_view("staged"), EffectiveConfig());
  EXPECT_EQ(staged.base, std::nullopt);
  EXPECT_EQ(staged.head, std::nullopt);
}

// Every file of the git directory with its size, time stamp and mode.
std::map<std::string, std::string> git_dir_snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/.git")) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) {
      ADD_FAILURE() << "cannot stat " << e.path();
      continue;
    }
    files[e.path().string()] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_mode);
  }
  return files;
}

TEST(GitStagedRange, TreeFromAPrivateIndexCopy) {
  PrivateTmp tmp;
  TestRepo repo;
  repo.write("a.txt", "one\n");
  std::string head = repo.commit("one");
  repo.write("a.txt", "two\n");
  repo.write("new.txt", "new\n");
  repo.must({"add", "a.txt", "new.txt"});
  repo.write("a.txt", "three, unstaged\n");
  const std::map<std::string, std::string> before = git_dir_snapshot(repo.root());
  std::string tree;
  {
    auto r = resolve_range(repo.root(), std::string_view(" staged "));
    ASSERT_TRUE(r.ok()) << fail_text(r);
    ASSERT_TRUE(r->tree_range.has_value());
    // The repository is only read: the real index, the objects, everything.
    EXPECT_EQ(git_dir_snapshot(repo.root()), before);
    const TreeRange& staged = *r->tree_range;
    ASSERT_NE(staged.objects, nullptr);
    EXPECT_NE(repo.git({"cat-file", "-e", staged.tree}).status, 0);  // not in the repository
    const std::string private_dir = staged.objects->path();
    EXPECT_TRUE(private_dir.starts_with(tmp.dir.path() + "/quorvel-objects-")) << private_dir;
    struct stat st {};
    ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    tree = staged.tree;
    EXPECT_EQ(r->spec, head + ".." + tree);
    EXPECT_EQ(staged.base, head);
    EXPECT_EQ(staged.base_commit, head);
    EXPECT_FALSE(r->from_window);
    EXPECT_EQ(repo.must({"show", staged.tree + ":a.txt"}, reading(staged)), "two");

    // While the range is held, the module's later commands read the tree: the
    // "base..tree" form resolves back to the same tree range.
    auto again = resolve_range(repo.root(), std::string_view(*r->spec));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->spec, *r->spec);
    ASSERT_TRUE(again->tree_range.has_value());
    EXPECT_EQ(again->tree_range->tree, tree);
    EXPECT_EQ(again->tree_range->base_commit, head);
    auto cached = resolve_range(repo.root(), std::string_view("--cached"));
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(cached->spec, *r->spec);
    EXPECT_NE(cached->tree_range->objects->path(), private_dir);  // a directory of its own
  }
  // Let go of, the private directories are gone, and the repository never changed.
  EXPECT_TRUE(temp_index_leftovers(repo.root()).empty());
  EXPECT_EQ(git_dir_snapshot(repo.root()), before);
  EXPECT_EQ(tree, repo.must({"write-tree"}));  // git's own answer, from the real index
}

TEST(GitStagedRange, TemporaryIndexIsOwnerOnlyInAPrivateDirectoryAndRemoved) {
  PrivateTmp tmp;
  TestRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit("one");
  const std::string blob = repo.must({"hash-object", "-w", "--stdin"});
  const std::map<std::string, std::string> before = git_dir_snapshot(repo.root());
  std::string probe = tmp.dir.path() + "/probe.out";
  // Run while the temporary index exists: its mode and path, and what the
  // repository's git directory holds then.
  PreparationCommand stat_index{
      repo.root(),
      {"-c", "alias.probe=!stat -c '%a %n' \"$GIT_INDEX_FILE\" > '" + probe + "'; ls -a .git >> '" + probe + "'",
       "probe"}};
  PreparationCommand stage{repo.root(), {"update-index", "--add", "--cacheinfo", "100644," + blob + ",extra.txt"}};
  // A blob that only the temporary index stages goes to the private objects too.
  PreparationCommand add_new{repo.root(), {"add", "--", "new.txt"}};
  repo.write("new.txt", "brand new\n");
  std::string private_dir;
  {
    auto r = staged_tree(repo.root(), {stat_index, stage, add_new});
    ASSERT_TRUE(r.ok()) << r.error().message();
    private_dir = r->objects->path();
    std::ifstream in(probe);
    std::string mode, path, entry;
    in >> mode >> path;
    EXPECT_EQ(mode, "600");
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(private_dir));
    while (in >> entry) EXPECT_FALSE(entry.starts_with("quorvel")) << entry;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
    // The staged entries went to the private index and objects only.
    EXPECT_EQ(repo.git({"ls-tree", "--name-only", r->tree}, reading(*r)).out, "a.txt\nextra.txt\nnew.txt\n");
    EXPECT_EQ(repo.must({"show", r->tree + ":new.txt"}, reading(*r)), "brand new");
    EXPECT_NE(repo.git({"cat-file", "-e", repo.must({"hash-object", "new.txt"})}).status, 0);
    EXPECT_EQ(repo.must({"ls-files"}), "a.txt");
    EXPECT_EQ(git_dir_snapshot(repo.root()), before);
  }
  EXPECT_FALSE(std::filesystem::exists(private_dir));
  EXPECT_TRUE(temp_index_leftovers(repo.root()).empty());
}

// Cancelled while git waits (on an alternates file that is a FIFO), the
// staged road leaves nothing behind.
TEST(GitStagedRange, ACancelledStagedRoadLeavesNothingBehind) {
  PrivateTmp tmp;
  TestRepo repo;  // no commit: nothing reads objects before the tree is written
  repo.write("a.txt", "a\n");
  repo.must({"add", "a.txt"});
  ASSERT_EQ(::mkfifo(repo.path(".git/objects/info/alternates").c_str(), 0600), 0);
  const std::map<std::string, std::string> before = git_dir_snapshot(repo.root());
  auto flag = std::make_shared<CancelFlag>();
  std::optional<Result<ResolvedRange>> result;
  std::thread caller([&] {
    CancelTokenScope token(flag);
    RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    CurrentRunGuard guard(run);
    result.emplace(resolve_range(repo.root(), std::string_view("staged")));
  });
  // Once the private directory holds the index, git is waiting.
  for (int i = 0; i < 2000; ++i) {
    bool waiting = false;
    for (const auto& e : std::filesystem::directory_iterator(tmp.dir.path()))
      waiting = waiting || std::filesystem::exists(e.path() / "index");
    if (waiting) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  flag->cancel();
  caller.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "cancelled");
  EXPECT_TRUE(temp_index_leftovers(repo.root()).empty());
  EXPECT_EQ(git_dir_snapshot(repo.root()), before);
}

TEST(GitStagedRange, UnbornRepositoryStartsFromTheEmptyTree) {
  PrivateTmp tmp;
  TestRepo repo;
  repo.write("a.txt", "one\n");
  repo.must({"add", "a.txt"});
  auto r = resolve_range(repo.root(), std::string_view("staged"));
  ASSERT_TRUE(r.ok()) << fail_text(r);
  std::string tree = repo.must({"write-tree"});
  EXPECT_EQ(r->spec, std::string(kEmptyTreeSha1) + ".." + tree);
  EXPECT_EQ(r->tree_range->base_commit, std::nullopt);
  // No index at all: an empty tree on the right too.
  TestRepo bare_start;
  {
    auto empty = resolve_range(bare_start.root(), std::string_view("staged"));
    ASSERT_TRUE(empty.ok()) << fail_text(empty);
    EXPECT_EQ(empty->spec, std::string(kEmptyTreeSha1) + ".." + std::string(kEmptyTreeSha1));
    EXPECT_FALSE(std::filesystem::exists(bare_start.path(".git/index")));
  }
  r = Error("done");
  EXPECT_TRUE(temp_index_leftovers(bare_start.root()).empty());
}

TEST(GitStagedRange, UnmergedEntriesGiveTheStagedMessageAndLeaveNothingBehind) {
  PrivateTmp tmp;
  TestRepo repo;
  repo.write("c.txt", "base\n");
  repo.commit("base");
  repo.must({"checkout", "-q", "-b", "other"});
  repo.write("c.txt", "other\n");
  repo.commit("other");
  repo.must({"checkout", "-q", "main"});
  repo.write("c.txt", "mine\n");
  repo.commit("mine");
  EXPECT_NE(repo.git({"merge", "-q", "other"}).status, 0);  // conflict
  auto r = resolve_range(repo.root(), std::string_view("--cached"));
  ASSERT_FALSE(r.ok());
  const std::string prefix =
      "cannot analyse the staged changes: the index cannot be written as a tree (unmerged entries? resolve them and "
      "stage the result) \xE2\x80\x94 git write-tree failed: ";
  EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  EXPECT_TRUE(temp_index_leftovers(repo.root()).empty());
  // Outside a repository the staged path fails the same way.
  TempDir plain("git-plain");
  auto outside = resolve_range(plain.path(), std::string_view("staged"));
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(outside.error().message().starts_with("cannot analyse the staged changes")) << outside.error().message();
}

TEST(GitStagedRange, AnIndexThatIsNoRegularFileIsRefusedWithoutReadingOn) {
  PrivateTmp tmp;
  struct Case {
    const char* name;
    void (*make)(const std::string& index);
  };
  const Case cases[] = {
      // Opening a FIFO for reading would wait for a writer forever.
      {"fifo", [](const std::string& index) { ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0); }},
      // A device never ends: the copy would fill the disk.
      {"link to /dev/zero", [](const std::string& index) { ASSERT_EQ(::symlink("/dev/zero", index.c_str()), 0); }},
      // A sparse file that claims far more than any real index.
      {"sparse giant",
       [](const std::string& index) {
         std::ofstream(index).close();
         ASSERT_EQ(::truncate(index.c_str(), off_t{1} << 31), 0);
       }},
  };
  for (const Case& c : cases) {
    TestRepo repo;
    repo.write("a.txt", "one\n");
    repo.commit("one");
    std::string index = repo.path(".git/index");
    std::filesystem::remove(index);
    c.make(index);
    auto r = resolve_range(repo.root(), std::string_view("staged"));
    ASSERT_FALSE(r.ok()) << c.name;
    ASSERT_NE(r.error().payload_as<GitError>(), nullptr);
    EXPECT_EQ(r.error().payload_as<GitError>()->kind(), GitError::Kind::Io) << c.name << ": " << r.error().message();
    EXPECT_TRUE(temp_index_leftovers(repo.root()).empty()) << c.name;
  }
}
