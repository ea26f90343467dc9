/*
 * Checks which paths are reported as ignored, using real repositories and temporary directories,
 * with git check-ignore as the reference where the rules are intricate. The result maps a path to
 * true when git's own rules matched it, and to false when a ".quorvel/ignore" rule did or when git
 * could not be asked; paths that are not ignored are absent. A failure therefore shows as a map
 * with every queried path set to false. Several tests change PATH, TMPDIR or the git configuration
 * for one scope, so repositories have to be created before those changes. The last tests prepare a
 * check separately and measure how soon it ends under a time-out or a cancelled run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core_test_env.h"
#include "git/git_error.h"
#include "git/ignore.h"
#include "git/ignore_internal.h"
#include "git/withheld.h"
#include "git_test_repo.h"
#include "resource/cancel.h"
#include "resource/run_state.h"

using namespace quorvel;
using quorvel::git_testing::output_fields;
using quorvel::git_testing::run_argv;
using quorvel::git_testing::TempDir;
using quorvel::git_testing::TestRepo;
using quorvel::testing_env::ScopedEnv;
using quorvel::testing_env::thread_cpu_seconds;

namespace fs = std::filesystem;

namespace {

void write_file(const std::string& root, const std::string& rel, const std::string& content) {
  fs::path p = fs::path(root) / rel;
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // is complete for whatever reads it next.
  std::ofstream(p, std::ios::binary) << content;
}

std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// What git itself ignores among `paths` (negated matches do not count).
std::set<std::string> git_ignored(const std::string& root, const std::vector<std::string>& paths) {
  // --no-index makes git judge tracked files as well, and "--" keeps a path with a leading dash
  // from being read as an option.
  std::vector<std::string> argv = {"git", "check-ignore", "--no-index", "--"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  // The exit status is not checked because check-ignore returns 1 when nothing is ignored. Git
  // quotes unusual names in this line format, so the queried paths should stay printable ASCII
  // without quotes or backslashes.
  std::vector<std::string> lines = output_fields(run_argv(argv, root).out, '\n');
  return std::set<std::string>(lines.begin(), lines.end());
}

// The fail-closed answer: each path counts as excluded, and none of them through git's own rules.
std::map<std::string, bool> all_false(const std::vector<std::string>& paths) {
  std::map<std::string, bool> m;
  for (const auto& p : paths) m[p] = false;
  return m;
}

// A private temporary directory for the code under test, so that a test can
// see every file it left behind.
class PrivateTmp {
 public:
  PrivateTmp() : dir_("ignore-tmp"), env_("TMPDIR", dir_.path()) {}
  const std::string& path() const { return dir_.path(); }
  // Reports each leftover as a failure of its own, so the log names the files and not just the
  // false result.
  bool empty() const {
    auto entries = dir_entries(dir_.path());
    for (const auto& e : entries) ADD_FAILURE() << "left behind: " << e;
    return entries.empty();
  }

 private:
  // The order of the two members matters. The directory must exist before TMPDIR can point to it,
  // and on destruction TMPDIR is restored before the directory is removed.
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace

TEST(IgnoreHelpers, AncestorsAndScratchArgs) {
  // Parents come nearest first, without the path itself; a name with no slash has none.
  EXPECT_EQ(ancestor_dirs("a/b/c"), (std::vector<std::string>{"a/b", "a"}));
  EXPECT_TRUE(ancestor_dirs("file").empty());
  EXPECT_EQ(scratch_git_args(std::nullopt, "/r"), std::vector<std::string>{});
  // The git directory lies in the scratch place while the work tree remains the real one, so
  // nothing has to be written into the user's directory.
  EXPECT_EQ(scratch_git_args(std::string("/t/s"), "/r"),
            (std::vector<std::string>{"--git-dir=/t/s/.git", "--work-tree=/r"}));
  // "a/../b" goes up but never above its start, which is allowed; "a/../../b" ends one level
  // outside and is refused.
  for (const char* ok : {"a", "a/../b", "./x", "a//b"}) EXPECT_TRUE(is_contained_relative_path(ok)) << ok;
  for (const char* bad : {"", "/a", "../b", "a/../../b"}) EXPECT_FALSE(is_contained_relative_path(bad));
  // The explicit length keeps the NUL byte in the string; built from the bare literal it would end
  // after "a" and pass as a valid path.
  EXPECT_FALSE(is_contained_relative_path(std::string("a\0b", 3)));
}

TEST(IgnoreTempFiles, ExclusiveOwnerOnlyAndRemoved) {
  PrivateTmp tmp;
  std::string path;
  {
    // The returned object owns the file, so leaving this scope is what deletes it.
    auto file = create_temp_file("rules\nmore");
    ASSERT_TRUE(file.has_value());
    path = file->path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(tmp.path()));
    std::string name = fs::path(path).filename().string();
    EXPECT_TRUE(name.starts_with("quorvel-ignore-" + std::to_string(::getpid()) + "-")) << name;
    EXPECT_TRUE(name.ends_with(".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the file, whatever the directory's own permissions are.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "rules\nmore");
    // Made while the first file still exists, to show that two live files of one process get
    // different names.
    auto second = create_temp_file("");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(tmp.empty());

  // An unusable TMPDIR gives no file at all; there is no fallback to another directory.
  ScopedEnv bad("TMPDIR", tmp.path() + "/missing");
  EXPECT_FALSE(create_temp_file("x").has_value());
}

// Git is the oracle: every ".quorvel/ignore" is also written as a ".gitignore"
// in the same directory of a second repository, where git evaluates it
// natively.
TEST(IgnoreRules, RewrittenRulesMatchGitOnTheSameFiles) {
  // Keys are directories and values the text of their rule files. The names with brackets, "#",
  // "!" and a space matter because a rule of a subdirectory is rewritten with its directory in
  // front, where these characters would have a meaning in a pattern unless escaped.
  const std::map<std::string, std::string> ignore_files = {
      {"", "build/\n# comment\n\n*.tmp   \n \\#x\n\\#y\n/top.txt\ndoc/**/*.md\n"},
      {"sub", "*.log\n/gen\na/b\n!keep.log\n**/cache\n"},
      {"sub/deep", "!*.log\nonly-here\n"},
      {"we[i]rd", "x\n"},
      {"#hash", "h\n"},
      {"!bang", "b\n"},
      {"sp ace", "/lead\n"},
  };
  // Near misses stand beside the matches. "weird/x" would match if "we[i]rd" were read as a
  // character class, "sub/z/gen" if "/gen" lost its anchor, and "only-here" at the top if a rule
  // escaped its directory.
  const std::vector<std::string> queries = {
      "build/x.o", "src/build/y.o", "a.tmp", "#x", " #x", "#y", "top.txt", "sub/top.txt", "doc/a.md", "doc/x/y/b.md",
      "sub/x.log", "sub/a/b.log", "c.log", "sub/gen", "sub/z/gen", "sub/a/b", "sub/q/a/b", "sub/keep.log",
      "sub/cache/f", "sub/m/cache", "sub/deep/x.log", "sub/deep/only-here", "only-here", "we[i]rd/x", "weird/x",
      "wei/x", "#hash/h", "#hash/z/h", "!bang/b", "!bang/q", "sp ace/lead", "sp ace/sub/lead", "plain.txt"};

  TestRepo engine_repo;
  TestRepo oracle_repo;
  for (const auto& [dir, text] : ignore_files) {
    std::string prefix = dir.empty() ? "" : dir + "/";
    write_file(engine_repo.root(), prefix + ".quorvel/ignore", text);
    write_file(oracle_repo.root(), prefix + ".gitignore", text);
  }
  auto result = collect_ignored_paths(engine_repo.root(), queries, false);
  std::set<std::string> expected = git_ignored(oracle_repo.root(), queries);
  // Makes sure the oracle really ignored the difficult names; otherwise two results lacking them
  // would agree and prove nothing.
  ASSERT_TRUE(expected.count("#y") && expected.count("we[i]rd/x") && expected.count("!bang/b"));
  std::set<std::string> actual;
  for (const auto& [path, from_git] : result) {
    actual.insert(path);
    // This repository has no .gitignore, so a true here would mean that a rewritten rule was
    // credited to git.
    EXPECT_FALSE(from_git) << path << " was matched by a rewritten rule";
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(ignored_path_set(engine_repo.root(), queries).value(), expected);
}

TEST(IgnoreRules, GitsOwnRulesWinAndSkipInherited) {
  TestRepo repo;
  repo.write(".gitignore", "vendor/\n*.min.js\nboth.txt\n");
  repo.write(".quorvel/ignore", "both.txt\nsecret/\n");
  repo.write("vendor/lib.js", "x");
  repo.write("app.min.js", "x");
  const std::vector<std::string> paths = {"vendor/lib.js", "app.min.js", "both.txt", "secret/k", "src/a.py"};

  // "both.txt" is matched by both rule files and is reported as git's.
  EXPECT_EQ(collect_ignored_paths(repo.root(), paths, false),
            (std::map<std::string, bool>{
                {"vendor/lib.js", true}, {"app.min.js", true}, {"both.txt", true}, {"secret/k", false}}));
  // With the last argument true, "vendor/lib.js" disappears because git ignores it through its
  // directory, while "app.min.js" is matched itself and stays. "secret/k" also matches through a
  // directory but comes from ".quorvel/ignore", so it is kept.
  EXPECT_EQ(collect_ignored_paths(repo.root(), paths, true),
            (std::map<std::string, bool>{{"app.min.js", true}, {"both.txt", true}, {"secret/k", false}}));
  EXPECT_TRUE(collect_ignored_paths(repo.root(), {}, false).empty());
}

TEST(IgnoreRules, UntrackedIgnoreFileThatGitIgnoresIsNotUsed) {
  TestRepo repo;
  repo.write(".gitignore", ".quorvel/\n");
  repo.write(".quorvel/ignore", "*.py\n");
  // Were the ignore file read, its "*.py" would exclude a.py.
  EXPECT_TRUE(collect_ignored_paths(repo.root(), {"a.py"}, false).empty());
}

TEST(IgnoreRules, QueryPathsAreEvaluatedAsWritten) {
  TestRepo repo;
  repo.write(".gitignore", "/x.log\n/:y.log\n*.bak\n");
  // The result uses the spelling of the query as its key, so "./x.log" and "x.log" are separate
  // entries even though they name the same file.
  const std::vector<std::string> paths = {"./x.log", "a//w.bak", "a/../z.bak", ":x.log", ":y.log", "x.log"};
  // ":x.log" names a file called ":x.log", not "x.log" read through pathspec
  // magic.
  EXPECT_EQ(collect_ignored_paths(repo.root(), paths, false),
            (std::map<std::string, bool>{
                {"./x.log", true}, {"a//w.bak", true}, {"a/../z.bak", true}, {":y.log", true}, {"x.log", true}}));
}

TEST(IgnoreRules, PathsGitCannotBeAskedAboutCountAsExcluded) {
  TestRepo repo;
  repo.write(".gitignore", "*.log\n");
  // The length has to be given, or the string would stop at the NUL byte.
  const std::string nul_path("a\0b", 3);
  const std::vector<std::string> paths = {"", "/etc/passwd", "../up.txt", nul_path, "ok.txt", "x.log"};
  EXPECT_EQ(collect_ignored_paths(repo.root(), paths, false),
            (std::map<std::string, bool>{
                {"", false}, {"/etc/passwd", false}, {"../up.txt", false}, {nul_path, false}, {"x.log", true}}));
}

TEST(IgnoreRules, PlainDirectoryUsesAScratchRepositoryAndCleansUp) {
  // Created before PrivateTmp changes TMPDIR, so this directory is not counted as something left
  // behind.
  TempDir plain("plain-dir");
  PrivateTmp tmp;
  write_file(plain.path(), ".quorvel/ignore", "*.log\n");
  write_file(plain.path(), "sub/.quorvel/ignore", "/gen\n");
  write_file(plain.path(), ".gitignore", "*.o\n");
  // "/gen" is anchored to sub, so the top-level "gen" is not ignored. The .gitignore applies
  // although no repository exists, and its match is still reported as git's.
  EXPECT_EQ(collect_ignored_paths(plain.path(), {"a.log", "sub/gen", "gen", "x.o", "a.py"}, false),
            (std::map<std::string, bool>{{"a.log", false}, {"sub/gen", false}, {"x.o", true}}));
  EXPECT_TRUE(tmp.empty());
}

TEST(IgnoreFailClosed, EveryFailureExcludesEveryPath) {
  const std::vector<std::string> paths = {"a.py", "b/c.txt"};
  TestRepo repo;
  // A rule must exist here, since the case with the unusable TMPDIR depends on a rule file being
  // needed.
  repo.write(".quorvel/ignore", "*.log\n");
  TempDir plain("plain-dir");

  {
    // No git on the search path.
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(collect_ignored_paths(repo.root(), paths, false), all_false(paths));
  }
  {
    // The rule file cannot be made: the ".quorvel/ignore" rules would be lost.
    ScopedEnv env("TMPDIR", repo.root() + "/no/such/dir");
    EXPECT_EQ(collect_ignored_paths(repo.root(), paths, false), all_false(paths));
  }
  {
    // Outside any repository no scratch repository can be made.
    ScopedEnv env("TMPDIR", plain.path() + "/no/such/dir");
    EXPECT_EQ(collect_ignored_paths(plain.path(), paths, false), all_false(paths));
  }
  {
    // An ignore file that is not UTF-8.
    TestRepo bad;
    // The bytes 0xff and 0xfe cannot occur in UTF-8. The readable "*.py" after them would cover
    // a.py alone, yet b/c.txt has to be excluded too.
    bad.write(".quorvel/ignore", "\xff\xfe*.py\n");
    EXPECT_EQ(collect_ignored_paths(bad.root(), paths, false), all_false(paths));
  }
  // A directory that does not exist.
  EXPECT_EQ(collect_ignored_paths(repo.root() + "/missing", paths, false), all_false(paths));
}

TEST(IgnoreFailClosed, IgnoreFilesThatAreNotRegularFilesNeitherHangNorGrow) {
  const std::vector<std::string> paths = {"a.py"};
  {
    TestRepo repo;
    fs::create_directories(repo.root() + "/.quorvel");
    // Reading /dev/zero never reaches an end, so a reader that followed the link would grow
    // without limit.
    fs::create_symlink("/dev/zero", repo.root() + "/.quorvel/ignore");
    EXPECT_EQ(collect_ignored_paths(repo.root(), paths, false), all_false(paths));
  }
  {
    // A tracked ignore file replaced by a FIFO in the work tree.
    TestRepo repo;
    repo.write(".quorvel/ignore", "*.log\n");
    // Committing first leaves a regular file in git's index while the work tree holds a FIFO.
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
    repo.commit("rules");
    fs::remove(repo.root() + "/.quorvel/ignore");
    ASSERT_EQ(::mkfifo((repo.root() + "/.quorvel/ignore").c_str(), 0600), 0);
    EXPECT_EQ(collect_ignored_paths(repo.root(), paths, false), all_false(paths));
  }
  {
    TestRepo repo;
    // One byte over the limit, and nothing but empty lines: no rule in it could match a.py, so the
    // exclusion comes from the size alone.
    std::string big(kMaxIgnoreFileBytes + 1, '\n');
    repo.write(".quorvel/ignore", big);
    EXPECT_EQ(collect_ignored_paths(repo.root(), paths, false), all_false(paths));
  }
}

// With ".quorvel/ignore" rules present, the user's global excludes file still
// applies, and a negation among the rewritten rules cannot undo it.
TEST(IgnoreFailClosed, GlobalExcludesSurviveTheRewrittenRules) {
  TempDir config("xdg-config");
  // Git reads its global excludes from git/ignore below XDG_CONFIG_HOME when core.excludesFile is
  // not set.
  write_file(config.path(), "git/ignore", "*.secret\n");
  TestRepo repo;
  repo.write(".quorvel/ignore", "*.log\n!keep.secret\n");
  const std::vector<std::string> paths = {"x.secret", "keep.secret", "a.log", "a.py"};
  // "keep.secret" stays true despite the "!keep.secret" rule, and "a.log" shows that the
  // repository's own rules are applied alongside.
  const std::map<std::string, bool> expected = {{"x.secret", true}, {"keep.secret", true}, {"a.log", false}};
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
    // Confirms that git itself picks up the global file, so the next comparison tests something.
    EXPECT_EQ(git_ignored(repo.root(), {"x.secret"}), std::set<std::string>{"x.secret"});
    EXPECT_EQ(collect_ignored_paths(repo.root(), paths, false), expected);
  }
  {
    // Points the default location at a missing directory, leaving core.excludesFile as the source
    // of the rule.
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path() + "/none");
    repo.must({"config", "core.excludesFile", config.path() + "/git/ignore"});
    EXPECT_EQ(collect_ignored_paths(repo.root(), paths, false), expected);
  }
}

TEST(IgnoreFailClosed, NothingIsLeftInTheTemporaryDirectory) {
  // Built before TMPDIR changes, so the repository does not appear among the leftovers.
  TestRepo repo;
  repo.write(".quorvel/ignore", "*.log\n");
  PrivateTmp tmp;
  EXPECT_EQ(collect_ignored_paths(repo.root(), {"a.log"}, false), (std::map<std::string, bool>{{"a.log", false}}));
  {
    ScopedEnv path("PATH", "/nonexistent");
    // The result is ignored because only the cleanup after a failure matters here.
    collect_ignored_paths(repo.root(), {"a.log"}, false);
  }
  EXPECT_TRUE(tmp.empty());
}

TEST(WithheldFilter, SecretGitAndIgnoredPathsInInputOrder) {
  // The component counts at any depth but must be exactly ".git"; "a.git" and ".github" are
  // ordinary names.
  for (const char* p : {".git", ".git/config", "a/.git", "a/.git/b"}) EXPECT_TRUE(has_git_component(p)) << p;
  for (const char* p : {".github/x", "a.git", "x/.gitignore", "git"}) EXPECT_FALSE(has_git_component(p)) << p;

  TestRepo repo;
  repo.write(".gitignore", "*.log\n");
  repo.write(".quorvel/ignore", "private/\n");
  const std::vector<std::string> paths = {"src/a.py", ".git/HEAD", "keys/id_rsa", "x.log", "private/a", "src/a.py",
                                          "x.log"};
  // Input order and duplicates are preserved, so "x.log" appears twice. "keys/id_rsa" is withheld
  // although neither rule file mentions it.
  EXPECT_EQ(filter_withheld_paths(repo.root(), paths).value(),
            (std::vector<std::string>{".git/HEAD", "keys/id_rsa", "x.log", "private/a", "x.log"}));
  EXPECT_TRUE(filter_withheld_paths(repo.root(), {}).value().empty());
}

// A check whose time is up ends with git's time-out while its queries are
// made: a few thousand paths of 200,000, not every one of them first.
TEST(IgnoreCheck, EndsWhileItsQueriesAreMade) {
  TestRepo repo;
  repo.write("a.py", "x = 1\n");
  repo.commit("base");
  std::vector<std::string> paths;
  for (int i = 0; i < 200000; ++i) paths.push_back("pkg" + std::to_string(i / 100) + "/m" + std::to_string(i) + ".py");
  // Prepared under the normal time-out, so that only the check itself meets the limit of zero.
  auto prepared = prepare_ignore_check(repo.root());
  ASSERT_TRUE(prepared.ok());
  set_thread_child_timeout_secs(0);
  const double before = thread_cpu_seconds();
  auto checked = check_ignored_paths(*prepared, paths, true);
  const double spent = thread_cpu_seconds() - before;
  // Put back before the assertions, because a failing ASSERT leaves the test at once and later
  // tests on this thread would inherit the zero.
  set_thread_child_timeout_secs(60);
  ASSERT_FALSE(checked.ok());
  // The error must carry git's own payload, so that a caller can tell a time-out from other
  // failures by its kind and not by its text.
  const GitError* error = checked.error().payload_as<GitError>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), GitError::Kind::Timeout);
  EXPECT_LT(spent, 0.05);  // all of them take several times that
}

// A run stopped before the check ends it at once, with the run's own stop:
// the check used to build its queries of every path (and the rule pass's
// directories) before the git command that the stop then killed, a second
// of work on a million files. The work is measured as the thread's CPU time.
TEST(IgnoreStop, AStoppedRunEndsTheCheckBeforeItsQueries) {
  TestRepo repo;
  repo.write(".gitignore", "*.log\n");
  repo.write(".quorvel/ignore", "secret/\n");
  Result<IgnoreCheck> check = prepare_ignore_check(repo.root());
  ASSERT_TRUE(check.ok()) << check.error().message();
  std::vector<std::string> paths;
  for (int i = 0; i < 400000; ++i)
    paths.push_back("src/module" + std::to_string(i / 1000) + "/file_" + std::to_string(i) + ".py");
  // Shows that the prepared check works while no run is stopped, so the failure below is due to
  // the cancellation.
  EXPECT_EQ(check_ignored_paths(*check, {"a.log", "b.py"}, false).value(), (std::map<std::string, bool>{{"a.log", true}}));

  // Without limits or a budget, the cancel flag is the one thing that can stop this run.
  const RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  run->cancel_flag()->cancel();
  // Installed after the preparation, which must not see the cancelled run.
  CurrentRunGuard guard(run);
  const double before = thread_cpu_seconds();
  const auto checked = check_ignored_paths(*check, paths, false);
  const double cpu = thread_cpu_seconds() - before;
  ASSERT_FALSE(checked.ok());
  // The message has to be the run's own, not a git time-out or an all-excluded result.
  EXPECT_EQ(checked.error().message(), "cancelled");
  EXPECT_LT(cpu, 0.05) << "CPU seconds of a check stopped before it began";
}
