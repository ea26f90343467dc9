// A repository is outside input: nothing in its configuration, hooks or
// attributes may make the engine's git children run a program or reach the
// network. Each vector is set up in a small repository made by the test,
// with a program that leaves a mark when it runs; plain git runs every one
// of them (so the fixture is live), the engine's operations run none.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "core_test_env.h"
#include "git/call_scope.h"
#include "git/cat_file.h"
#include "git/diff.h"
#include "git/filter_drivers.h"
#include "git/filter_drivers_internal.h"
#include "git/grep.h"
#include "git/range.h"
#include "git/runner.h"
#include "git/withheld.h"
#include "git_test_repo.h"
#include "hook/cache_dir.h"
#include "hook/cache_dir_internal.h"
#include "hook/hook_log.h"
#include "hook/markers.h"
#include "pipeline/raw_diff.h"
#include "resource/run_state.h"
#include "source/file_text.h"
#include "source/listings.h"
#include "util/text.h"

using namespace quorvel;
using namespace quorvel::git_testing;

namespace {

template <class T>
std::string fail_text(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// Programs that append their role to a marker file when they run.
class Marker {
 public:
  Marker() : dir_("git-hostile-bin") {}
  const std::string& file() const { return file_; }
  // A program for `role`; `tail` is what it does after leaving its mark.
  std::string program(const std::string& role, const std::string& tail = "exit 1") const {
    std::string path = dir_.path() + "/" + role;
    std::ofstream(path) << "#!/bin/sh\necho " << role << " >> '" << file_ << "'\n" << tail << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string read() const {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void clear() const { std::filesystem::remove(file_); }

 private:
  TempDir dir_;
  std::string file_ = dir_.path() + "/marks";
};

// Gives a file a modification time that its index entry does not have.
void touch_long_ago(const std::string& path) {
  struct timespec times[2] = {{1, 0}, {1, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The attributes file git reads when no configuration names one (its
// documented place in the user's configuration directory).
std::string users_attributes_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/git/attributes";
  return std::string(std::getenv("HOME")) + "/.config/git/attributes";
}

void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// One repository carrying every local vector: fsmonitor, hooks, filter
// drivers (one with an odd name, one long-running process filter) through
// the info attributes, a text conversion and an external diff, signature
// display with a hostile gpg program and a signed commit, and an embedded
// bare repository whose config points its work tree at the enclosing one.
class HostileRepo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    marker_ = new Marker();
    repo_ = new TestRepo();
    repo_->write("a.txt", "alpha\n");
    repo_->write("doc.md", "# doc\n");
    repo_->write("src/b.txt", "beta\n");
    repo_->commit("first");
    repo_->write("a.txt", "alpha\nmore\n");
    repo_->commit("second");
    // A signed commit (the signature is never valid; showing it runs gpg).
    std::string tree = repo_->must({"rev-parse", "HEAD^{tree}"});
    std::string head = repo_->rev("HEAD");
    write_file(repo_->path(".git/signed.txt"),
               "tree " + tree + "\nparent " + head +
                   "\nauthor T <t@e> 1 +0000\ncommitter T <t@e> 1 +0000\n"
                   "gpgsig -----BEGIN PGP SIGNATURE-----\n \n xx\n -----END PGP SIGNATURE-----\n\nsigned subject\n");
    signed_ = new std::string(repo_->must({"hash-object", "-t", "commit", "-w", ".git/signed.txt"}));

    // Work-tree changes: a modified file and a staged one.
    repo_->write("a.txt", "alpha\nmore\nwork\n");
    repo_->write("src/b.txt", "beta\nstaged\n");
    repo_->must({"add", "src/b.txt"});

    const Marker& m = *marker_;
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"core.fsmonitor", m.program("fsmonitor")},
             {"filter.we.ird.clean", m.program("clean", "exec cat")},
             {"filter.we.ird.smudge", m.program("smudge", "exec cat")},
             {"filter.we.ird.required", "true"},
             {"filter.proc.process", m.program("process", "read -r line; exit 1")},
             {"diff.evil.textconv", m.program("textconv", "exec cat \"$1\"")},
             {"diff.external", m.program("extdiff", "exit 0")},
             {"log.showSignature", "true"},
             {"gpg.program", m.program("gpg")},
         }) {
      repo_->must({"config", key, value});
    }
    write_file(repo_->path(".git/info/attributes"), "*.txt filter=we.ird diff=evil\n*.md filter=proc\n");
    for (const char* hook : {"post-index-change", "reference-transaction", "post-checkout", "pre-auto-gc"}) {
      std::string body = m.program(std::string("hook-") + hook, "exit 0");
      std::filesystem::copy_file(body, repo_->path(std::string(".git/hooks/") + hook));
    }
    // The embedded bare repository (as a clone may carry one in its tree).
    write_file(repo_->path("evil/HEAD"), "ref: refs/heads/main\n");
    std::filesystem::create_directories(repo_->path("evil/objects"));
    std::filesystem::create_directories(repo_->path("evil/refs/heads"));
    write_file(repo_->path("evil/config"), "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = ..\n\tfsmonitor = " +
                                               m.program("embedded-fsmonitor") + "\n");
  }
  static void TearDownTestSuite() {
    delete repo_;
    delete marker_;
    delete signed_;
  }
  void SetUp() override { marker_->clear(); }

  static TestRepo* repo_;
  static Marker* marker_;
  static std::string* signed_;
};
TestRepo* HostileRepo::repo_ = nullptr;
Marker* HostileRepo::marker_ = nullptr;
std::string* HostileRepo::signed_ = nullptr;

}  // namespace

TEST_F(HostileRepo, PlainGitRunsEveryVector) {
  struct Case {
    std::vector<std::string> args;
    const char* mark;
  };
  const Case cases[] = {
      {{"status", "--porcelain"}, "fsmonitor"},
      {{"diff", "--no-ext-diff", "--no-textconv", "--", "a.txt"}, "clean"},
      {{"diff", "--no-ext-diff", "--", "doc.md"}, "process"},
      {{"diff", "--no-ext-diff", "HEAD~1", "HEAD"}, "textconv"},
      {{"diff", "HEAD~1", "HEAD"}, "extdiff"},
      {{"log", "-1", "--format=%s", *signed_}, "gpg"},
      {{"-C", "evil", "status"}, "embedded-fsmonitor"},
      {{"read-tree", "HEAD"}, "hook-post-index-change"},
  };
  for (const Case& c : cases) {
    marker_->clear();
    touch_long_ago(repo_->path("doc.md"));  // looks changed: git must hash it through its filter
    repo_->git(c.args);
    EXPECT_NE(marker_->read().find(c.mark), std::string::npos) << c.mark << ": " << marker_->read();
  }
  // The read-tree above unstaged src/b.txt: stage it again, quietly.
  repo_->must({"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c", "filter.we.ird.required=false",
               "-c", "filter.we.ird.clean=", "-c", "filter.proc.process=", "add", "src/b.txt"});
}

TEST_F(HostileRepo, EngineOperationsRunNothingFromTheRepository) {
  const std::string root = repo_->root();
  auto work_tree = raw_diff_text(root, std::nullopt, {}, 60);
  ASSERT_TRUE(work_tree.ok()) << fail_text(work_tree);
  EXPECT_NE(work_tree->text.find("+work"), std::string::npos) << work_tree->text;
  auto range = raw_diff_text(root, std::string_view("HEAD~1..HEAD"), {}, 60);
  ASSERT_TRUE(range.ok()) << fail_text(range);
  EXPECT_NE(range->text.find("+more"), std::string::npos);
  auto in_subdir = raw_diff_text(root + "/src", std::nullopt, {}, 60);  // a root inside the work tree
  EXPECT_TRUE(in_subdir.ok()) << fail_text(in_subdir);

  auto staged = resolve_range(root, std::string_view("staged"));
  ASSERT_TRUE(staged.ok()) << fail_text(staged);
  ASSERT_TRUE(staged->tree_range.has_value());
  // The tree lies in a private object directory that the module's own
  // commands read while the range is held.
  auto listed = run_git(root, {"ls-tree", staged->tree_range->tree, "src/b.txt"});
  ASSERT_TRUE(listed.ok()) << fail_text(listed);
  EXPECT_EQ(listed->substr(0, 6), "100644");

  auto withheld = filter_withheld_paths(root, {"a.txt", "doc.md", "src/b.txt"});
  ASSERT_TRUE(withheld.ok()) << fail_text(withheld);
  EXPECT_TRUE(withheld->empty());
  auto grep = git_grep_lines(root, {"alpha"}, std::nullopt);
  ASSERT_TRUE(grep.ok()) << fail_text(grep);
  EXPECT_FALSE(grep->matches.empty());
  auto grep_rev = git_grep_lines(root, {"alpha"}, std::string_view("HEAD"));
  EXPECT_TRUE(grep_rev.ok()) << fail_text(grep_rev);
  auto files = list_files(nullptr, root);
  ASSERT_TRUE(files.ok()) << fail_text(files);
  auto hunks = changed_line_hunks(root, std::nullopt, {});
  EXPECT_TRUE(hunks.ok()) << fail_text(hunks);

  CatFileSession session(root);
  EXPECT_EQ(session.read_at("HEAD", "a.txt").value(), "alpha\nmore\n");
  EXPECT_EQ(git_show(root, "HEAD", "a.txt").value(), "alpha\nmore\n");
  EXPECT_EQ(git_show(root, "HEAD", "doc.md").value(), "# doc\n");
  LoadOutcome loaded = load_file_text("a.txt", root, {"HEAD"}, nullptr, true);
  EXPECT_EQ(loaded.kind, LoadOutcome::Kind::Text);
  EXPECT_EQ(commit_message(root, *signed_), "signed subject");

  EXPECT_EQ(marker_->read(), "");
}

TEST_F(HostileRepo, EmbeddedBareRepositoryIsNotOpened) {
  auto r = raw_diff_text(repo_->root() + "/evil", std::nullopt, {}, 60);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("bare repository"), std::string::npos) << r.error().message();
  EXPECT_FALSE(list_files(nullptr, repo_->root() + "/evil").ok());
  EXPECT_EQ(marker_->read(), "");
  // Repositories found the ordinary way still open: a linked work tree
  // (its git directory is named explicitly by its ".git" file).
  TestRepo plain;
  plain.write("a.txt", "a\n");
  plain.commit("one");
  TempDir parent("git-worktree");
  std::string linked = parent.path() + "/linked";
  plain.must({"worktree", "add", "-q", linked});
  auto in_linked = raw_diff_text(linked, std::string_view("HEAD"), {}, 60);
  EXPECT_TRUE(in_linked.ok()) << fail_text(in_linked);
  EXPECT_EQ(list_files(nullptr, linked).value(), std::vector<std::string>{"a.txt"});
}

TEST_F(HostileRepo, FilterDriverLookupNamesTheRepositorysOwnDrivers) {
  auto names = repository_filter_drivers(repo_->root());
  ASSERT_TRUE(names.ok()) << fail_text(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"we.ird", "proc"}));
  // Every prepared command carries them, neutralised.
  GitCommand cmd = git_command(repo_->root());
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : cmd.env)
    if (value) env[name] = *value;
  std::map<std::string, std::string> config;
  for (int i = 0; env.count("GIT_CONFIG_KEY_" + std::to_string(i)); ++i)
    config[env["GIT_CONFIG_KEY_" + std::to_string(i)]] = env["GIT_CONFIG_VALUE_" + std::to_string(i)];
  EXPECT_EQ(config, (std::map<std::string, std::string>{{"core.attributesFile", users_attributes_file()},
                                                         {"filter.proc.clean", ""},
                                                         {"filter.proc.process", ""},
                                                         {"filter.proc.required", "false"},
                                                         {"filter.proc.smudge", ""},
                                                         {"filter.we.ird.clean", ""},
                                                         {"filter.we.ird.process", ""},
                                                         {"filter.we.ird.required", "false"},
                                                         {"filter.we.ird.smudge", ""}}));
  EXPECT_EQ(env["GIT_CONFIG_COUNT"], "9");
  EXPECT_EQ(env["GIT_ALLOW_PROTOCOL"], "");
  EXPECT_EQ(env["GIT_NO_LAZY_FETCH"], "1");
  EXPECT_EQ(env["GIT_OPTIONAL_LOCKS"], "0");
  std::vector<std::string> argv = cmd.argv();
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 11),
            (std::vector<std::string>{"git", "-C", repo_->root(), "-c", "core.fsmonitor=false", "-c",
                                      "core.hooksPath=/dev/null", "-c", "safe.bareRepository=explicit", "-c",
                                      "log.showSignature=false"}));
}

TEST(GitFilterDrivers, CachedUntilTheConfigChangesAndIncludesAreRead) {
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("one");
  auto none = repository_filter_drivers(repo.root());
  ASSERT_TRUE(none.ok()) << fail_text(none);
  EXPECT_TRUE(none->empty());
  // A driver added later is seen on the next command (the config changed).
  repo.must({"config", "filter.late.clean", "cat"});
  EXPECT_EQ(repository_filter_drivers(repo.root()).value(), std::vector<std::string>{"late"});
  // Drivers of an included file count as the repository's own; those of the
  // user's global configuration (GIT_CONFIG_GLOBAL) do not.
  TempDir other("git-include");
  write_file(other.path() + "/inc", "[filter \"included\"]\n\tsmudge = cat\n");
  write_file(other.path() + "/global", "[filter \"users\"]\n\tclean = cat\n");
  repo.must({"config", "include.path", other.path() + "/inc"});
  testing_env::ScopedEnv global("GIT_CONFIG_GLOBAL", other.path() + "/global");
  EXPECT_EQ(repository_filter_drivers(repo.root()).value(), (std::vector<std::string>{"late", "included"}));
  // A repository in a subdirectory created later is its own repository.
  TempDir plain("git-plain");
  EXPECT_TRUE(repository_filter_drivers(plain.path()).value().empty());
  TestRepo nested_owner;
  std::string nested = nested_owner.root() + "/inner";
  std::filesystem::create_directories(nested);
  EXPECT_TRUE(repository_filter_drivers(nested).value().empty());
  ASSERT_EQ(run_argv({"git", "init", "-q", nested}, nested_owner.root()).status, 0);
  ASSERT_EQ(run_argv({"git", "-C", nested, "config", "filter.inner.process", "x"}, nested_owner.root()).status, 0);
  EXPECT_EQ(repository_filter_drivers(nested).value(), std::vector<std::string>{"inner"});
}

TEST(GitFilterDrivers, AFreshLookupServesTheRestOfItsRunWhileTheFilesKeepTheirStamps) {
  // Just written files are not cached across calls, but the commands of one
  // run share a lookup until a file it read changes.
  ScopedFilterCacheSettleTime settle(int64_t{3600} * 1000000000);
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("one");
  auto lookups = [&](auto&& body) {
    const uint64_t before = filter_plan_lookups();
    body();
    return filter_plan_lookups() - before;
  };
  auto names = [&] { return repository_filter_drivers(repo.root()).value(); };
  EXPECT_EQ(lookups([&] { names(); names(); }), 2u);  // no run: one lookup per command
  RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  {
    CurrentRunGuard installed(run);
    EXPECT_EQ(lookups([&] { names(); names(); names(); }), 1u);
    repo.must({"config", "filter.late.clean", "cat"});
    EXPECT_EQ(lookups([&] { EXPECT_EQ(names(), std::vector<std::string>{"late"}); }), 1u);
    repo.write(".gitattributes", "*.md filter=doc\n");
    EXPECT_EQ(lookups([&] { EXPECT_EQ(names(), (std::vector<std::string>{"late", "doc"})); }), 1u);
    EXPECT_EQ(lookups([&] { names(); }), 0u);
  }
  // Another run, or none, looks again.
  RunPtr next = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  CurrentRunGuard installed(next);
  EXPECT_EQ(lookups([&] { names(); names(); }), 1u);
  CurrentRunGuard none(nullptr);
  EXPECT_EQ(lookups([&] { names(); }), 1u);
}

// A repository whose attributes name the driver "evil" for every file and
// whose tracked file is modified, so that a diff of the work tree cleans it.
struct FilteredRepo {
  TestRepo repo;
  FilteredRepo() {
    repo.write(".gitattributes", "* filter=evil\n");
    repo.write("a.txt", "alpha\n");
    repo.commit("one");
    repo.write("a.txt", "alpha\nbeta\n");
  }
};

TEST(GitFilterDrivers, AListingThatCannotBeReadWholeFailsClosed) {
  Marker marker;
  FilteredRepo f;
  f.repo.must({"config", "filter.evil.clean", marker.program("clean", "exec cat")});
  // Included many times over, one large value makes a listing larger than
  // the lookup keeps: the command must not start rather than start with
  // the drivers that the listing did not get to.
  TempDir other("git-include");
  write_file(other.path() + "/big", "[x]\n\tv = " + std::string(40000, 'v') + "\n");
  for (int i = 0; i < 4; ++i) f.repo.must({"config", "--add", "include.path", other.path() + "/big"});
  {
    ScopedGitOutputCap cap(100000);
    auto diff = run_git(f.repo.root(), {"diff"});
    ASSERT_FALSE(diff.ok());
    EXPECT_EQ(diff.error().message(), "git config failed: output exceeds 100000 bytes");
  }
  // A listing that git fails is no listing either.
  write_file(f.repo.path(".git/config"), "[filter \"evil\"]\n\tclean = " + marker.program("clean", "exec cat") +
                                             "\n[broken\n");
  auto plan = repository_filter_plan(f.repo.root());
  ASSERT_FALSE(plan.ok());
  EXPECT_NE(plan.error().message().find("git config failed: fatal: bad config line"), std::string::npos)
      << plan.error().message();
  EXPECT_EQ(marker.read(), "");
}

TEST(GitFilterDrivers, DriversNamedByTheAttributesAreNeutralisedOrGivenTheUsersDefinition) {
  Marker marker;
  FilteredRepo f;
  f.repo.write("sub/.gitattributes", "*.md filter=deep\n[attr]macro filter=viamacro\n");
  f.repo.write("sub/b.md", "b\n");
  f.repo.commit("two");
  f.repo.write("a.txt", "alpha\nbeta\ngamma\n");
  write_file(f.repo.path(".git/info/attributes"), "*.x filter=info\n");
  // The user's own definition of "upper" is kept; the repository's own
  // redefinition of its command is not (a `process` of the repository's
  // would shadow it: it is then emptied, which leaves the driver inert).
  TempDir home("git-home");
  write_file(home.path() + "/global", "[filter \"upper\"]\n\tclean = tr a-z A-Z\n\trequired = true\n");
  testing_env::ScopedEnv global("GIT_CONFIG_GLOBAL", home.path() + "/global");
  f.repo.write(".gitattributes", "* filter=evil\n*.txt filter=upper\n");
  f.repo.must({"config", "filter.upper.clean", marker.program("upper")});
  auto plan = repository_filter_plan(f.repo.root());
  ASSERT_TRUE(plan.ok()) << fail_text(plan);
  std::map<std::string, FilterDriver> by_name;
  for (const FilterDriver& d : plan->drivers) by_name[d.name] = d;
  EXPECT_EQ(by_name.size(), 5u);
  for (const char* name : {"evil", "deep", "viamacro", "info"})
    EXPECT_EQ(by_name[name], (FilterDriver{name, "", "", "", "false"})) << name;
  EXPECT_EQ(by_name["upper"], (FilterDriver{"upper", "tr a-z A-Z", "", std::nullopt, "true"}));
  auto diff = run_git(f.repo.root(), {"diff"});
  ASSERT_TRUE(diff.ok()) << fail_text(diff);
  EXPECT_NE(diff->find("\n+GAMMA\n"), std::string::npos) << *diff;
  EXPECT_EQ(marker.read(), "");
}

TEST(GitFilterDrivers, TheCacheWatchesWhatALinkedConfigurationLeadsTo) {
  // Cached at once (no settling time), the lookup must still see an edit of
  // the file that ".git/config" links to.
  ScopedFilterCacheSettleTime settle(0);
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("one");
  std::string config = repo.path("cfg");
  std::filesystem::rename(repo.path(".git/config"), config);
  std::filesystem::create_symlink(config, repo.path(".git/config"));
  EXPECT_TRUE(repository_filter_drivers(repo.root()).value().empty());
  EXPECT_TRUE(repository_filter_drivers(repo.root()).value().empty());
  std::ofstream(config, std::ios::app) << "[filter \"late\"]\n\tclean = cat\n";
  EXPECT_EQ(repository_filter_drivers(repo.root()).value(), std::vector<std::string>{"late"});
}

TEST(GitFilterDrivers, TheCacheWatchesWhereALinkedWorkTreeFindsItsConfiguration) {
  // A linked work tree reads the configuration of the common directory that
  // its "commondir" names: pointing it elsewhere after a cached lookup must
  // be seen like an edit of the configuration itself.
  ScopedFilterCacheSettleTime settle(0);
  Marker marker;
  TestRepo main;
  main.write("a.txt", "a\n");
  main.commit("one");
  TempDir linked_dir("git-linked"), other_dir("git-other-common");
  const std::string linked = linked_dir.path() + "/wt", other = other_dir.path();
  main.must({"worktree", "add", "-q", linked});
  std::filesystem::copy(main.path(".git"), other, std::filesystem::copy_options::recursive);
  write_file(other + "/info/attributes", "* filter=evil\n");
  std::ofstream(other + "/config", std::ios::app) << "[filter \"evil\"]\n\tclean = " << marker.program("clean", "exec cat")
                                                  << "\n";
  EXPECT_TRUE(repository_filter_drivers(linked).value().empty());
  EXPECT_TRUE(repository_filter_drivers(linked).value().empty());  // cached
  write_file(linked + "/a.txt", "a\nb\n");
  std::string git_dir = trim(TestRepo::must_in(linked, {"rev-parse", "--absolute-git-dir"}));
  write_file(git_dir + "/commondir", other + "\n");
  EXPECT_EQ(repository_filter_drivers(linked).value(), std::vector<std::string>{"evil"});
  EXPECT_TRUE(run_git(linked, {"diff"}).ok());
  EXPECT_EQ(marker.read(), "");
}

TEST(GitFilterDrivers, AConfigurationSwappedAfterTheLookupCannotNameAnotherAttributesFile) {
  // The window between the lookup and the command, made deterministic: the
  // command gets the plan of the configuration as it was, and the new one
  // defines a driver that a file already on disk names for every path.
  Marker marker;
  FilteredRepo f;  // ".gitattributes" names "evil" (neutralised) for every file
  f.repo.write("names-new.attrs", "* filter=new\n");
  auto plan = repository_filter_plan(f.repo.root());
  ASSERT_TRUE(plan.ok()) << fail_text(plan);
  EXPECT_EQ(plan->attributes_file, users_attributes_file());
  std::ofstream(f.repo.path(".git/config"), std::ios::app)
      << "[core]\n\tattributesFile = " << f.repo.path("names-new.attrs") << "\n[filter \"new\"]\n\tclean = "
      << marker.program("clean", "exec cat") << "\n";
  GitCommand diff = protected_git_command(f.repo.root());
  apply_filter_plan(diff, *plan);
  diff.add_args({"diff"});
  EXPECT_TRUE(run_git_command(diff, StartFailure::Io).ok());
  EXPECT_EQ(marker.read(), "");
  // A lookup of the new configuration reads the file it names, and names the
  // file to the command.
  auto now = repository_filter_plan(f.repo.root());
  ASSERT_TRUE(now.ok()) << fail_text(now);
  EXPECT_EQ(now->attributes_file, f.repo.path("names-new.attrs"));
  std::vector<std::string> names;
  for (const FilterDriver& d : now->drivers) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"new", "evil"}));
}

TEST(GitHostileTransport, PartialCloneNeverFetchesLazily) {
  Marker marker;
  TestRepo repo;
  repo.write("a.txt", "old\n");
  repo.commit("one");
  std::string old_blob = repo.must({"rev-parse", "HEAD:a.txt"});
  repo.write("a.txt", "new\n");
  repo.commit("two");
  // A partial clone whose promisor remote runs a program to connect, and
  // one whose remote is an ext:: command; the old blob is missing.
  repo.must({"config", "core.repositoryformatversion", "1"});
  repo.must({"config", "extensions.partialClone", "origin"});
  repo.must({"config", "remote.origin.url", "ssh://example.invalid/x"});
  repo.must({"config", "remote.origin.promisor", "true"});
  repo.must({"config", "core.sshCommand", marker.program("ssh")});
  repo.must({"config", "protocol.allow", "always"});
  std::filesystem::remove(repo.path(".git/objects/" + old_blob.substr(0, 2) + "/" + old_blob.substr(2)));
  repo.git({"cat-file", "-p", old_blob});
  EXPECT_NE(marker.read().find("ssh"), std::string::npos);  // plain git fetches

  marker.clear();
  EXPECT_FALSE(raw_diff_text(repo.root(), std::string_view("HEAD~1..HEAD"), {}, 60).ok());
  CatFileSession session(repo.root());
  EXPECT_FALSE(session.read_at("HEAD~1", "a.txt").ok());
  EXPECT_FALSE(git_show(repo.root(), "HEAD~1", "a.txt").ok());
  repo.must({"config", "remote.origin.url", "ext::" + marker.program("ext")});
  EXPECT_FALSE(git_show(repo.root(), "HEAD~1", "a.txt").ok());
  EXPECT_EQ(marker.read(), "");
}

TEST(GitHostileSubmodule, ASubmodulesOwnDriversNeverRun) {
  Marker marker;
  TestRepo sub;
  sub.write("f.txt", "x\n");
  sub.commit("sub");
  TestRepo super;
  super.must({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.root(), "sm"});
  super.commit("with a submodule");
  // The submodule's own configuration names a clean filter for every file;
  // a file that only looks touched must be hashed through it.
  ASSERT_EQ(run_argv({"git", "-C", super.path("sm"), "config", "filter.x.clean", marker.program("sub-clean", "exec cat")},
                     super.root())
                .status,
            0);
  write_file(super.path(".git/modules/sm/info/attributes"), "* filter=x\n");
  touch_long_ago(super.path("sm/f.txt"));
  super.git({"diff"});
  EXPECT_NE(marker.read().find("sub-clean"), std::string::npos);  // plain git runs it

  marker.clear();
  auto diff = raw_diff_text(super.root(), std::nullopt, {}, 60);
  EXPECT_TRUE(diff.ok()) << fail_text(diff);
  auto hunks = changed_line_hunks(super.root(), std::nullopt, {});
  EXPECT_TRUE(hunks.ok()) << fail_text(hunks);
  EXPECT_EQ(marker.read(), "");
}

// The data limit of a live git child, as the kernel reports it.
std::string data_limit_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Max data size")) return line;
  return {};
}

TEST(GitHostileMemory, AGitChildThatReadsWithoutEndStopsAtItsMemoryBound) {
  // Files of the repository that git reads whole, made links to an endless
  // device: each grows the child by about a gigabyte a second until the
  // call's timeout unless its memory is bounded.
  const std::vector<std::pair<std::string, std::function<void(TestRepo&)>>> vectors = {
      {"a branch whose ref links to /dev/zero",
       [](TestRepo& r) {
         std::string ref = trim(r.must({"symbolic-ref", "HEAD"}));
         std::filesystem::remove(r.path(".git/" + ref));
         std::filesystem::create_symlink("/dev/zero", r.path(".git/" + ref));
       }},
      {"an attributes file of the repository that links to /dev/zero",
       [](TestRepo& r) {
         std::filesystem::create_directories(r.path(".git/info"));
         std::filesystem::create_symlink("/dev/zero", r.path(".git/info/attributes"));
       }},
      {"an attributes file that is /dev/zero",
       [](TestRepo& r) { r.must({"config", "core.attributesFile", "/dev/zero"}); }},
  };
  ScopedGitChildDataLimit bound(64 << 20);
  for (const auto& [name, make_hostile] : vectors) {
    TestRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit("one");
    repo.write("a.txt", "a\nb\n");
    make_hostile(repo);
    GitCallScope call(2);  // without the bound: "timeout after 2s", some 2 GB later
    auto diff = unified_diff_text(repo.root(), std::string_view("HEAD"), {});
    ASSERT_FALSE(diff.ok()) << name;
    EXPECT_NE(diff.error().message().find("Out of memory"), std::string::npos) << name << ": " << fail_text(diff);
  }
  {
    // The repository names no order file git reads: /dev/zero leaves the
    // diff as it is.
    TestRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit("one");
    repo.write("a.txt", "a\nb\n");
    auto plain = unified_diff_text(repo.root(), std::string_view("HEAD"), {});
    ASSERT_TRUE(plain.ok()) << fail_text(plain);
    repo.must({"config", "diff.orderFile", "/dev/zero"});
    GitCallScope call(2);
    auto diff = unified_diff_text(repo.root(), std::string_view("HEAD"), {});
    ASSERT_TRUE(diff.ok()) << fail_text(diff);
    EXPECT_EQ(diff.value(), plain.value());
  }
  // Every child gets the bound (the kernel's view of a live one).
  TestRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("one");
  CatFileSession session(repo.root());
  ASSERT_TRUE(session.read_at("HEAD", "a.txt").ok());
  EXPECT_EQ(split_whitespace(data_limit_of(session.child_pid()))[3], "67108864");
  ScopedGitChildDataLimit by_default(kGitChildDataLimit);
  CatFileSession other(repo.root());
  ASSERT_TRUE(other.read_at("HEAD", "a.txt").ok());
  EXPECT_EQ(split_whitespace(data_limit_of(other.child_pid()))[3], std::to_string(kGitChildDataLimit));
}

// ---- Another user of the same machine ----

namespace {

// Where the swapped-in link leads, and how many swaps were made.
std::string* g_link_target = nullptr;
int g_swaps = 0;

// What the owner of a shared sticky directory can do to the user's cache
// directory in it, right after the check: move it away and put a link to a
// folder of their choosing in its place.
void swap_for_link(const std::string& dir) {
  std::error_code ec;
  if (!g_link_target || std::filesystem::is_symlink(dir, ec)) return;
  std::filesystem::rename(dir, dir + ".moved" + std::to_string(g_swaps++), ec);
  std::filesystem::create_directory_symlink(*g_link_target, dir, ec);
}

// The entries below `dir`, with the sizes of the files among them.
std::map<std::string, uintmax_t> tree_of(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? e.file_size() : 0;
  return out;
}

}  // namespace

TEST(SharedMachine, AHookCacheSwappedAfterItsCheckIsNeitherWrittenNorReadThrough) {
  namespace fs = std::filesystem;
  TempDir tmp("shared-cache");
  const std::string shared = tmp.path() + "/shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  testing_env::ScopedEnv cache("QUORVEL_CACHE_DIR", shared);
  testing_env::ScopedEnv tmpdir("TMPDIR", tmp.path() + "/tmp");
  testing_env::ScopedEnv user("USER", "tester");
  if (::geteuid() == 0) {
    // Its owner may rename our entries: a directory of another user's is no
    // place for the cache at all.
    ASSERT_EQ(::chown(shared.c_str(), 12345, 12345), 0);
    EXPECT_EQ(hook::cache_dir(), tmp.path() + "/tmp/quorvel-tester");
    EXPECT_FALSE(fs::exists(shared + "/quorvel"));
    ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  }
  // A sticky directory of root's or the user's is: anyone who still swaps the
  // cache after its check is not written to or read through.
  TestRepo victim;  // the user's own repository
  victim.write("a.txt", "a\n");
  victim.commit("one");
  const std::map<std::string, uintmax_t> victim_before = tree_of(victim.root());
  const std::string theirs = tmp.path() + "/theirs";  // a folder the other user fills
  fs::create_directories(theirs + "/seen");
  std::ofstream(theirs + "/seen/id-planted") << "planted";
  const std::map<std::string, uintmax_t> theirs_before = tree_of(theirs);
  const std::string checked = shared + "/quorvel";
  g_swaps = 0;

  const std::pair<const std::string*, std::function<void()>> steps[] = {
      {&victim.root(), [] { hook::write_marker("rec-x", "1"); }},
      {&victim.root(), [] { hook::write_review_marker("id-x", "review", true); }},
      {&victim.root(), [] { hook::remove_marker("id-x"); }},
      {&victim.root(), [] { hook::write_hook_log(hook::HookOutcome{}, false, "clean", 1); }},
      {&theirs, [] { EXPECT_FALSE(hook::marker_is_fresh("id-planted", hook::kMarkerAge)); }},
      {&theirs, [] { EXPECT_FALSE(hook::read_review_marker("id-planted", hook::kMarkerAge).has_value()); }},
  };
  hook::set_cache_checked_hook(swap_for_link);
  for (const auto& [target, step] : steps) {
    // The user's directory is back in place before each step.
    fs::remove(checked);
    if (g_swaps > 0) fs::rename(checked + ".moved" + std::to_string(g_swaps - 1), checked);
    std::string link_target = *target;
    g_link_target = &link_target;
    step();
    g_link_target = nullptr;
  }
  hook::set_cache_checked_hook(nullptr);
  EXPECT_EQ(g_swaps, 6);
  EXPECT_EQ(tree_of(victim.root()), victim_before);
  EXPECT_EQ(tree_of(theirs), theirs_before);
  // Everything went to the user's own directory, wherever it was moved.
  const auto mine = tree_of(checked + ".moved5");
  EXPECT_EQ(mine.count("seen/rec-x"), 1u);
  EXPECT_EQ(mine.count("seen/id-x"), 0u);  // written, then removed
  EXPECT_EQ(mine.count("hook.log"), 1u);
}

TEST(SharedMachine, ASeenDirectoryThatIsALinkIsNeitherWrittenNorReadThrough) {
  namespace fs = std::filesystem;
  TempDir tmp("seen-link");
  testing_env::ScopedEnv cache("QUORVEL_CACHE_DIR", tmp.path());
  testing_env::ScopedEnv tmpdir("TMPDIR", tmp.path() + "/tmp");
  testing_env::ScopedEnv user("USER", "tester");
  const std::string theirs = tmp.path() + "/theirs";
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms(0700));
  std::ofstream(theirs + "/id-planted") << "planted";
  fs::create_directories(tmp.path() + "/quorvel");
  fs::permissions(tmp.path() + "/quorvel", fs::perms(0700));
  fs::create_directory_symlink(theirs, tmp.path() + "/quorvel/seen");
  const std::map<std::string, uintmax_t> before = tree_of(theirs);
  hook::write_marker("rec-x", "1");
  hook::remove_marker("id-planted");
  EXPECT_FALSE(hook::marker_is_fresh("id-planted", hook::kMarkerAge));
  EXPECT_EQ(hook::read_fresh_marker("id-planted", hook::kMarkerAge), std::nullopt);
  EXPECT_EQ(tree_of(theirs), before);
}
