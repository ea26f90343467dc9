// The git command runner and the git error texts: output and failure
// messages, the environment and process-group rules, deadlines, cancellation,
// stderr capping, stdin feeding, and that no descriptor or child is leaked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "git/diff.h"
#include "git/filter_drivers.h"
#include "git/git_error.h"
#include "git/runner.h"
#include "git/runner_internal.h"
#include "git_test_repo.h"
#include "resource/cancel.h"
#include "resource/run_state.h"

using namespace quorvel;
using namespace quorvel::git_testing;

namespace {

std::string error_text(const Error& e) { return e.message(); }

template <class T>
std::string fail_text(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : error_text(r.error());
}

const GitError* git_error(const Error& e) { return e.payload_as<GitError>(); }

// Sets the thread's child-process timeout and puts 60 back afterwards.
struct ThreadTimeout {
  explicit ThreadTimeout(uint64_t secs) { set_thread_child_timeout_secs(secs); }
  ~ThreadTimeout() { set_thread_child_timeout_secs(60); }
};

// A current run with its own cancel token and an optional child budget.
struct ScopedRun {
  CancelFlagPtr flag = std::make_shared<CancelFlag>();
  CancelTokenScope token{flag};
  RunPtr run;
  std::optional<CurrentRunGuard> guard;
  explicit ScopedRun(uint64_t child_budget = RunState::kNoBudget) {
    run = RunState::create(ResourceLimits::unlimited(), child_budget);
    guard.emplace(run);
  }
};

// A child that waits for input that never comes (its stdin pipe stays open).
GitChild start_blocked_child(const std::string& dir) {
  GitCommand cmd = git_command(dir);
  cmd.add_args({"hash-object", "--stdin"});
  cmd.stdin_mode = ChildStream::Pipe;
  auto child = spawn_git(cmd);
  if (!child) throw std::runtime_error(error_text(child.error()));
  return std::move(*child);
}

// True once the process is gone or a zombie (killed, waiting for its reaper).
bool process_ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class GitRunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new TestRepo();
    repo_->write("a.txt", "alpha\n");
    repo_->write("bad.bin", std::string("a\xff\xfe" "b"));
    repo_->commit("first");
    repo_->write("a.txt", "alpha\nbeta\n");
    repo_->commit("second");
    // The repository's filter plan is read here once and kept: while the
    // fixture's files are younger than the settling time, every git_command
    // looks it up again, with git children that meet whatever a test has
    // set on its thread (a lowered output cap, a cancelled run, a run's
    // one-second budget), so a test would pass or fail by how long ago the
    // suite began.
    ScopedFilterCacheSettleTime settled(0);
    auto plan = repository_filter_plan(repo_->root());
    if (!plan) throw std::runtime_error(plan.error().message());
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }
  static const std::string& root() { return repo_->root(); }
  static TestRepo* repo_;
};
TestRepo* GitRunnerTest::repo_ = nullptr;

}  // namespace

TEST(GitErrorText, DisplayAndDeveloperForms) {
  struct Case {
    GitError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {GitError::command_failed("git diff failed: x"), "git diff failed: x", "CommandFailed(\"git diff failed: x\")"},
      {GitError::not_a_repo("/tmp/a\xff" "b"), "not a git repository: /tmp/a\xEF\xBF\xBD" "b",
       "NotARepo(\"/tmp/a\xEF\xBF\xBD" "b\")"},
      {GitError::invalid_range("-O x"), "invalid diff range: -O x", "InvalidRange(\"-O x\")"},
      {GitError::invalid_duration("1.5h"),
       "invalid duration '1.5h': a window is whole <number><unit> components such as 24h, 8d, 90min or 1h30m",
       "InvalidDuration(\"1.5h\")"},
      {GitError::invalid_path(":(glob)x"),
       "invalid path ':(glob)x': paths must stay inside the repository and carry no pathspec magic",
       "InvalidPath(\":(glob)x\")"},
      {GitError::io("Broken pipe (os error 32)"), "io error: Broken pipe (os error 32)",
       "Io(\"Broken pipe (os error 32)\")"},
      {GitError::timeout(60), "timeout after 60s", "Timeout(60)"},
      {GitError::cancelled(), "cancelled", "Cancelled"},
      {GitError::protocol("short read"), "cat-file protocol: short read", "Protocol(\"short read\")"},
      {GitError::missing_object("HEAD:x"), "Path not found: HEAD:x", "MissingObject(\"HEAD:x\")"},
      {GitError::blob_too_large(20000000, "HEAD:big.bin"), "cat-file: blob too large (20000000 bytes): HEAD:big.bin",
       "BlobTooLarge { size: 20000000, spec: \"HEAD:big.bin\" }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    Error wrapped = c.error.to_error();
    EXPECT_EQ(wrapped.message(), c.display);
    ASSERT_NE(git_error(wrapped), nullptr);
    EXPECT_EQ(git_error(wrapped)->kind(), c.error.kind());
  }
}

TEST(GitFailureMessage, SubcommandAndDetailRules) {
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
    std::string expected;
  };
  const Case cases[] = {
      {{"diff", "HEAD"}, "warning: something odd\n  fatal: bad object HEAD  \n", "git diff failed: fatal: bad object HEAD"},
      {{"-c", "x=y", "log"}, "error: first\r\nfatal: second\r\n", "git x=y failed: error: first"},
      {{"show"}, "", "git show failed: unknown error"},
      {{"--version", "--help"}, "\n   \n", "git command failed: unknown error"},
      {{"", "log"}, "  hint: try again\n", "git  failed: hint: try again"},
  };
  for (const Case& c : cases) {
    GitError e = git_failure_error("/nonexistent-quorvel-dir", c.args, c.stderr_text);
    EXPECT_EQ(e.kind(), GitError::Kind::CommandFailed);
    EXPECT_EQ(e.display(), c.expected);
  }
}

TEST(GitFailureMessage, ShallowCloneHintOnlyForUnknownRevisionInShallowRepo) {
  TestRepo origin;
  origin.write("f", "1\n");
  origin.commit("one");
  origin.write("f", "2\n");
  origin.commit("two");
  TempDir parent("git-shallow");
  std::string shallow = parent.path() + "/clone";
  ASSERT_EQ(run_argv({"git", "clone", "-q", "--depth", "1", "file://" + origin.root(), shallow}, parent.path()).status,
            0);
  const std::string unknown = "fatal: ambiguous argument 'HEAD~1': unknown revision or path not in the working tree.";
  const std::string hint =
      " (this is a shallow clone, so the revision may simply be missing: run 'git fetch --deepen=1' or check out "
      "with fetch-depth: 0)";
  EXPECT_EQ(git_failure_error(shallow, {"diff"}, unknown).display(), "git diff failed: " + unknown + hint);
  EXPECT_EQ(git_failure_error(origin.root(), {"diff"}, unknown).display(), "git diff failed: " + unknown);
  EXPECT_EQ(git_failure_error(shallow, {"diff"}, "fatal: Unknown revision x").display(),
            "git diff failed: fatal: Unknown revision x");
  EXPECT_EQ(git_failure_error(parent.path() + "/missing", {"diff"}, unknown).display(),
            "git diff failed: " + unknown);
  // The same through a real failing command in the shallow clone.
  auto r = run_git(shallow, {"diff", "HEAD~1"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(error_text(r.error()).find("this is a shallow clone"), std::string::npos) << error_text(r.error());
}

TEST_F(GitRunnerTest, OutputIsWholeUntrimmedAndLossilyDecoded) {
  auto head = run_git(root(), {"rev-parse", "HEAD"});
  ASSERT_TRUE(head.ok()) << fail_text(head);
  EXPECT_EQ(*head, repo_->rev("HEAD") + "\n");
  auto blob = run_git(root(), {"cat-file", "blob", "HEAD:bad.bin"});
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(*blob, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  // The listing runner hands the bytes on as git wrote them.
  auto bytes = run_git_bytes(root(), {"cat-file", "blob", "HEAD:bad.bin"});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, std::string("a\xff\xfe" "b"));
}

TEST_F(GitRunnerTest, FailingCommandBecomesCommandFailed) {
  auto r = run_git(root(), {"rev-parse", "--verify", "no-such-branch"});
  ASSERT_FALSE(r.ok());
  ASSERT_NE(git_error(r.error()), nullptr);
  EXPECT_EQ(git_error(r.error())->kind(), GitError::Kind::CommandFailed);
  EXPECT_EQ(error_text(r.error()), "git rev-parse failed: fatal: Needed a single revision");
  EXPECT_TRUE(is_git_answer_failure(r.error()));
}

TEST_F(GitRunnerTest, AllowNoMatchReadsACompleteSearchOfNothingAsNoMatch) {
  auto none = run_git_allow_no_match(root(), {"grep", "-e", "zzz-no-such-text"});
  ASSERT_TRUE(none.ok()) << fail_text(none);
  EXPECT_EQ(*none, "");
  // A search of a revision reads a commit (and with it the empty graft file).
  auto in_revision = run_git_allow_no_match(root(), {"grep", "-e", "zzz-no-such-text", "HEAD"});
  ASSERT_TRUE(in_revision.ok()) << fail_text(in_revision);
  EXPECT_EQ(*in_revision, "");
  auto strict = run_git(root(), {"grep", "-e", "zzz-no-such-text"});
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(error_text(strict.error()), "git grep failed: unknown error");
  auto found = run_git_allow_no_match(root(), {"grep", "-e", "beta"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "a.txt:beta\n");
  // Exit 1 is no match when git says nothing on standard error but its
  // warnings; any other line there (git's "unable to read" of a blob it
  // could not search), with exit 1 or beside matches with exit 0, and
  // another exit code are failures.
  struct Row {
    std::string script;
    bool searched;
  };
  const Row rows[] = {
      {"echo 'warning: a line git ignored' >&2; exit 1", true},
      {"echo 'warning: one' >&2; echo 'warning: two' >&2; exit 1", true},
      {"echo oops >&2; exit 1", false},
      {"echo 'warning: one' >&2; echo \"error: 'HEAD:c.py': unable to read 0123\" >&2; exit 1", false},
      {"echo a.txt:beta; echo \"error: 'HEAD:c.py': unable to read 0123\" >&2; exit 0", false},
      {"echo oops >&2; exit 2", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    auto ran = run_git_allow_no_match(root(), {"-c", "alias.f=!" + row.script, "f"});
    EXPECT_EQ(ran.ok(), row.searched);
    if (ran.ok()) {
      EXPECT_EQ(*ran, "");
    }
  }
  auto failed = run_git_allow_no_match(root(), {"-c", "alias.f=!echo oops >&2; exit 2", "f"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(error_text(failed.error()), "git alias.f=!echo oops >&2; exit 2 failed: oops");
  auto bad_revision = run_git_allow_no_match(root(), {"grep", "-e", "beta", "no-such-revision"});
  ASSERT_FALSE(bad_revision.ok());
}

TEST_F(GitRunnerTest, NoChildWritesAdviceOnStandardError) {
  // Every child gets an empty graft file, about which git advises on
  // standard error in every command that reads a commit.
  const std::vector<std::vector<std::string>> commands = {
      {"log", "-1", "--format=%H"}, {"grep", "-e", "beta", "HEAD"}, {"rev-list", "--count", "HEAD"}};
  for (const std::vector<std::string>& args : commands) {
    GitCommand cmd = git_command(root());
    cmd.add_args(args);
    auto out = run_git_output(cmd, StartFailure::Io);
    ASSERT_TRUE(out.ok()) << fail_text(out);
    EXPECT_TRUE(out->success()) << args[0];
    EXPECT_EQ(out->stderr_data, "") << args[0];
  }
}

TEST_F(GitRunnerTest, MissingGitIsReportedPerRunner) {
  for (const char* path : {"/nonexistent-quorvel-bin", ""}) {
    GitCommand cmd = git_command(root());
    cmd.add_args({"status"});
    cmd.set_env("PATH", std::string(path));
    auto strict = run_git_command(cmd, StartFailure::NotInstalledMessage);
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(error_text(strict.error()), "git is not installed or not in PATH");
    EXPECT_FALSE(is_git_answer_failure(strict.error()));
    auto io = run_git_command(cmd, StartFailure::Io);
    ASSERT_FALSE(io.ok());
    EXPECT_EQ(error_text(io.error()), "io error: No such file or directory (os error 2)");
  }
}

TEST_F(GitRunnerTest, ChildEnvironmentStdinAndProcessGroup) {
  // A repository selection in the host's environment (a host running inside
  // a git hook carries several) must not reach git: git itself lists the
  // variables that locate a repository; the host's own config entries stay.
  std::vector<std::string> names = output_fields(run_argv({"git", "rev-parse", "--local-env-vars"}, root()).out, '\n');
  std::erase_if(names, [](const std::string& n) { return n == "GIT_CONFIG_PARAMETERS" || n == "GIT_CONFIG_COUNT"; });
  ASSERT_GE(names.size(), 10u);
  names.push_back("GIT_DIFF_OPTS");
  for (const std::string& n : names) ::setenv(n.c_str(), "/nonexistent-quorvel", 1);
  ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
  auto top = run_git(root(), {"rev-parse", "--show-toplevel"});
  auto head = run_git(root(), {"log", "-1", "--format=%s", "HEAD"});
  auto env = run_git(root(), {"-c", "alias.e=!env", "e"});
  for (const std::string& n : names) ::unsetenv(n.c_str());
  ::unsetenv("GIT_TERMINAL_PROMPT");
  ASSERT_TRUE(top.ok()) << fail_text(top);
  EXPECT_EQ(*top, root() + "\n");
  ASSERT_TRUE(head.ok()) << fail_text(head);
  EXPECT_EQ(*head, "second\n");
  ASSERT_TRUE(env.ok()) << fail_text(env);
  EXPECT_NE(env->find("\nGIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  // The graft file is the module's own: an empty one.
  EXPECT_NE(env->find("\nGIT_GRAFT_FILE=/dev/null\n"), std::string::npos);
  for (const std::string& n : names) {
    if (n == "GIT_DIR" || n == "GIT_PREFIX") continue;  // git sets these for an alias itself
    if (n == "GIT_GRAFT_FILE") continue;
    EXPECT_EQ(env->find("\n" + n + "="), std::string::npos) << n;
  }

  // Standard input is the null device: hashing stdin gives the empty blob.
  auto empty = run_git(root(), {"hash-object", "--stdin"});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n");

  // The child leads its own process group; the alias's shell inherits it.
  GitCommand cmd = git_command(root());
  cmd.add_args({"-c", "alias.g=!cut -d' ' -f5 /proc/$$/stat", "g"});
  auto child = spawn_git(cmd);
  ASSERT_TRUE(child.ok());
  pid_t pid = child->pid();
  auto out = wait_with_deadline(*child);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(trim(out->stdout_data), std::to_string(pid));
  EXPECT_NE(pid, ::getpgrp());
}

TEST_F(GitRunnerTest, ChildInheritsNoHostDescriptors) {
  // Even a descriptor the host opened without close-on-exec stays out.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto fds = run_git(root(), {"-c", "alias.fds=!ls /proc/$$/fd", "fds"});
  ::close(leaky);
  ASSERT_TRUE(fds.ok()) << fail_text(fds);
  std::set<std::string> seen;
  std::istringstream lines(*fds);
  for (std::string l; std::getline(lines, l);) seen.insert(l);
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2"})) << *fds;
}

TEST_F(GitRunnerTest, StderrIsCappedAndAlwaysDrained) {
  GitCommand cmd = git_command(root());
  cmd.add_args({"-c", "alias.noisy=!head -c 1048576 /dev/zero | tr '\\0' x >&2; echo done; exit 2", "noisy"});
  auto out = run_git_output(cmd, StartFailure::NotInstalledMessage);
  ASSERT_TRUE(out.ok()) << fail_text(out);
  EXPECT_EQ(out->exit_code(), 2);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->stderr_data, std::string(kStderrCap, 'x'));
  EXPECT_EQ(out->stdout_data, "done\n");
  // Large standard output is kept whole.
  GitCommand big = git_command(root());
  big.add_args({"-c", "alias.big=!head -c 3000000 /dev/zero", "big"});
  auto big_out = run_git_output(big, StartFailure::NotInstalledMessage);
  ASSERT_TRUE(big_out.ok());
  EXPECT_EQ(big_out->stdout_data.size(), 3000000u);
}

TEST_F(GitRunnerTest, InputIsFedWhileOutputDrains) {
  std::string input(1 << 20, 'q');
  input += "end\n";
  repo_->write("input.tmp", input);
  std::string expected = repo_->must({"hash-object", "input.tmp"});
  std::filesystem::remove(root() + "/input.tmp");

  GitCommand cmd = git_command(root());
  cmd.add_args({"hash-object", "--stdin"});
  cmd.stdin_mode = ChildStream::Pipe;
  auto out = run_git_output(cmd, StartFailure::NotInstalledMessage, input);
  ASSERT_TRUE(out.ok()) << fail_text(out);
  EXPECT_EQ(trim(out->stdout_data), expected);

  // The writer thread body against a child that never reads its input: a
  // broken pipe is an error value, never a SIGPIPE.
  GitCommand quits = git_command(root());
  quits.add_args({"-c", "alias.q=!exit 0", "q"});
  quits.stdin_mode = ChildStream::Pipe;
  auto child = spawn_git(quits);
  ASSERT_TRUE(child.ok());
  UniqueFd stdin_pipe = std::move(child->stdin_pipe);
  auto waited = wait_with_deadline(*child);
  ASSERT_TRUE(waited.ok());
  Result<void> wrote;
  std::thread writer([&] { wrote = git_stdin_writer(std::move(stdin_pipe), std::string(1 << 20, 'z')); });
  writer.join();
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(error_text(wrote.error()), "io error: Broken pipe (os error 32)");
}

TEST_F(GitRunnerTest, ThreadTimeoutKillsTheProcessGroup) {
  ThreadTimeout timeout(1);
  std::string pid_file = root() + "/.git/sleeper.pid";
  GitCommand cmd = git_command(root());
  cmd.add_args({"-c", "alias.slow=!echo $$ > '" + pid_file + "'; exec sleep 30", "slow"});
  auto child = spawn_git(cmd);
  ASSERT_TRUE(child.ok());
  auto out = wait_with_deadline(*child);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(error_text(out.error()), "timeout after 1s");
  EXPECT_TRUE(child->reaped());
  std::ifstream pid_in(pid_file);
  pid_t sleeper = 0;
  pid_in >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(process_ended(sleeper));
}

TEST_F(GitRunnerTest, RunChildDeadlineFiresButReportsTheThreadTimeout) {
  ScopedRun scoped(1);  // the run's child budget: 1 s; the thread's timeout stays 60 s
  GitChild child = start_blocked_child(root());
  auto out = wait_with_deadline(child);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(error_text(out.error()), "timeout after 60s");
  EXPECT_TRUE(child.reaped());
}

TEST_F(GitRunnerTest, CancellationBeforeAndDuringTheWait) {
  {
    ScopedRun scoped;
    GitChild child = start_blocked_child(root());
    scoped.flag->cancel();
    auto out = wait_with_deadline(child);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(error_text(out.error()), "cancelled");
    EXPECT_TRUE(child.reaped());
    EXPECT_FALSE(is_git_answer_failure(out.error()));
    // The runners report it the same way.
    auto r = run_git(root(), {"status"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_text(r.error()), "cancelled");
  }
  {
    ScopedRun scoped;
    GitChild child = start_blocked_child(root());
    std::thread canceller([flag = scoped.flag] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      flag->cancel();
    });
    auto out = wait_with_deadline(child);
    canceller.join();
    ASSERT_FALSE(out.ok());
    ASSERT_NE(git_error(out.error()), nullptr);
    EXPECT_EQ(git_error(out.error())->kind(), GitError::Kind::Cancelled);
    EXPECT_TRUE(child.reaped());
  }
}

TEST_F(GitRunnerTest, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    GitChild child = start_blocked_child(root());
    pid = child.pid();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);  // already reaped: no zombie left
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(GitRunnerTest, NoDescriptorLeaksAcrossOutcomes) {
  // Warm up lazily opened process-wide descriptors first.
  ASSERT_TRUE(run_git(root(), {"rev-parse", "HEAD"}).ok());
  size_t before = open_fd_count();
  EXPECT_TRUE(run_git(root(), {"rev-parse", "HEAD"}).ok());
  EXPECT_FALSE(run_git(root(), {"rev-parse", "--verify", "nope"}).ok());
  GitCommand missing = git_command(root());
  missing.set_env("PATH", "/nonexistent-quorvel-bin");
  EXPECT_FALSE(run_git_command(missing, StartFailure::Io).ok());
  {
    // A wait that a cancel ends, and a command that a cancel ends in its
    // filter lookup, before git starts (outside a repository the lookup is
    // never cached, so it runs whatever the clock says).
    TempDir plain("git-plain");
    ScopedRun scoped;
    GitChild child = start_blocked_child(root());
    scoped.flag->cancel();
    EXPECT_EQ(fail_text(wait_with_deadline(child)), "cancelled");
    EXPECT_EQ(fail_text(run_git(plain.path(), {"status"})), "cancelled");
  }
  GitCommand fed = git_command(root());
  fed.add_args({"hash-object", "--stdin"});
  fed.stdin_mode = ChildStream::Pipe;
  EXPECT_TRUE(run_git_output(fed, StartFailure::Io, std::string_view("x")).ok());
  EXPECT_EQ(open_fd_count(), before);
}

TEST(GitWaitContext, DeadlineIsTheEarlierOfThreadTimeoutAndRunChildDeadline) {
  ThreadTimeout timeout(30);
  auto now = std::chrono::steady_clock::now();
  WaitContext plain = capture_wait_context();
  EXPECT_EQ(plain.timeout_secs, 30u);
  EXPECT_EQ(plain.cancel, nullptr);
  EXPECT_GE(plain.deadline, now + std::chrono::seconds(30));
  {
    ScopedRun scoped(5);
    WaitContext ctx = capture_wait_context();
    EXPECT_EQ(ctx.cancel, scoped.flag);
    EXPECT_EQ(ctx.deadline, *scoped.run->child_deadline());
    EXPECT_EQ(ctx.step(), kWaitStep);
    EXPECT_TRUE(ctx.check().ok());
  }
  {
    ThreadTimeout huge(std::numeric_limits<uint64_t>::max());
    WaitContext ctx = capture_wait_context();
    EXPECT_EQ(ctx.deadline, std::chrono::steady_clock::time_point::max());
    EXPECT_TRUE(ctx.check().ok());
  }
  {
    ThreadTimeout zero(0);
    WaitContext ctx = capture_wait_context();
    EXPECT_EQ(ctx.step(), std::chrono::milliseconds(0));
    EXPECT_EQ(fail_text(ctx.check()), "timeout after 0s");
  }
}

// A cancel grace lets a wait run on for that long after it first sees the
// token set; without one the token stops it at once.
TEST(GitWaitContext, ACancelGraceDelaysTheCancellation) {
  ThreadTimeout timeout(30);
  ScopedRun scoped(5);
  scoped.flag->cancel();
  EXPECT_EQ(fail_text(capture_wait_context().check()), "cancelled");
  ScopedCancelGrace grace(std::chrono::milliseconds(200));
  WaitContext ctx = capture_wait_context();
  EXPECT_TRUE(ctx.check().ok());  // the grace starts when the wait first sees the token
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(fail_text(ctx.check()), "cancelled");
}

TEST_F(GitRunnerTest, OutputOverTheCapKillsTheChildAndFailsClearly) {
  ScopedGitOutputCap cap(1000);
  // A child that would write forever: killed once the cap is passed.
  GitCommand endless = git_command(root());
  EXPECT_EQ(endless.stdout_cap, 1000u);
  endless.add_args({"-c", "alias.endless=!exec yes", "endless"});
  auto out = run_git_output(endless, StartFailure::NotInstalledMessage);
  ASSERT_TRUE(out.ok()) << fail_text(out);
  EXPECT_TRUE(out->stdout_over_cap);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->stdout_data.size(), 1000u);
  // The runners turn it into a clear failure.
  repo_->write("a.txt", std::string(5000, 'w') + "\n");
  auto diff = unified_diff_text(root(), std::nullopt, {});
  repo_->write("a.txt", "alpha\nbeta\n");
  ASSERT_FALSE(diff.ok());
  EXPECT_EQ(fail_text(diff), "git diff failed: output exceeds 1000 bytes");
  // Exactly at the cap is still a whole answer.
  ScopedGitOutputCap exact(41);
  auto head = run_git(root(), {"rev-parse", "HEAD"});
  ASSERT_TRUE(head.ok()) << fail_text(head);
  EXPECT_EQ(head->size(), 41u);
  EXPECT_EQ(thread_git_output_cap(), 41u);
}

// A stand-in `git` on PATH, for behaviours real git does not show on demand.
class FakeGitOnPath {
 public:
  explicit FakeGitOnPath(const std::string& body) : dir_("git-fake") {
    std::ofstream(dir_.path() + "/git") << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
    ::chmod((dir_.path() + "/git").c_str(), 0755);
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

TEST_F(GitRunnerTest, ExitedGitWhoseGrandchildHoldsThePipesIsAnsweredAtOnce) {
  // The answer comes a short grace after git exits: a call that waited for
  // the grandchild's pipes would take its 30 seconds or end at the 20-second
  // deadline, well past half of it, which no loaded machine comes near.
  ThreadTimeout timeout(20);
  FakeGitOnPath fake("(exec sleep 30) & echo $! > \"$0.sleeper\"; echo answer; echo warning >&2; exit 0");
  GitCommand cmd = git_command(root());
  cmd.set_env("PATH", fake.dir());
  cmd.add_args({"rev-parse", "HEAD"});
  const auto started = std::chrono::steady_clock::now();
  auto out = run_git_output(cmd, StartFailure::NotInstalledMessage);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(out.ok()) << fail_text(out);
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_data, "answer\n");
  EXPECT_EQ(out->stderr_data, "warning\n");
  std::ifstream pid_in(fake.dir() + "/git.sleeper");
  pid_t sleeper = 0;
  pid_in >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(process_ended(sleeper));  // the group was killed with it
}

TEST_F(GitRunnerTest, RelativePathEntriesAreNeverSearched) {
  FakeGitOnPath fake("echo hijacked");
  std::filesystem::create_directories(fake.dir() + "/bin");
  std::filesystem::copy_file(fake.dir() + "/git", fake.dir() + "/bin/git");
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(fake.dir());
  GitCommand cmd = git_command(root());
  cmd.set_env("PATH", ".:bin:./bin");
  cmd.add_args({"rev-parse", "HEAD"});
  auto r = run_git_command(cmd, StartFailure::NotInstalledMessage);
  std::filesystem::current_path(previous);
  EXPECT_EQ(fail_text(r), "git is not installed or not in PATH");
}

TEST_F(GitRunnerTest, NulBytesNeverReachAChildCutShort) {
  auto in_dir = run_git(root() + std::string("\0/../../etc", 11), {"rev-parse", "--show-toplevel"});
  ASSERT_FALSE(in_dir.ok());
  EXPECT_EQ(git_error(in_dir.error())->kind(), GitError::Kind::NotARepo);
  auto in_arg = run_git(root(), {"rev-parse", std::string("HEAD\0--help", 11)});
  ASSERT_FALSE(in_arg.ok());
  EXPECT_EQ(git_error(in_arg.error())->kind(), GitError::Kind::InvalidPath);
}
