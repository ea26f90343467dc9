#pragma once
// The one place where `git` child processes are prepared, started, fed,
// drained, waited for, killed and judged.
//
// A child never prompts, never inherits a repository selection from the
// environment, starts as the leader of its own process group, never runs
// through a shell, and never outlives the calling thread's child-process
// timeout, the current run's child deadline or a cancellation of that run.
// Every descriptor opened here is close-on-exec, so concurrent spawns on other
// threads never inherit another child's pipes.
//
// A repository is outside input: nothing in its configuration, hooks or
// attributes may make git run a program or reach the network. Every child
// therefore gets config overrides (no fsmonitor, no hooks, no implicit bare
// repositories, no signature checks), an environment that allows no
// transport (so a partial clone never fetches lazily) and takes no optional
// locks, and neutralised filter drivers for every driver that the
// repository's own configuration defines.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git_error.h"
#include "resource/cancel.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace quorvel {

// What to connect a child's standard stream to.
enum class ChildStream : uint8_t {
  Null,  // the null device
  Pipe,  // a close-on-exec pipe whose parent end the started child holds
};

// A prepared command (`git_command`): the program `git`, then "-C" and the
// directory, then the caller's arguments, each passed as a separate word.
struct GitCommand {
  std::string dir;
  std::vector<std::string> args;  // the caller's arguments (after "-C dir" and the config overrides)
  // Environment changes applied on top of the inherited environment, in
  // order: a value sets the variable, none removes it. `git_command` starts
  // the list with GIT_TERMINAL_PROMPT=0, the removal of kDroppedGitEnv, the
  // transport and lock switches, an empty graft file, no advice, and the neutralised
  // filter drivers of the repository.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  ChildStream stdin_mode = ChildStream::Null;
  ChildStream stdout_mode = ChildStream::Pipe;
  ChildStream stderr_mode = ChildStream::Pipe;
  // The most standard-output bytes a runner keeps; a child that writes more
  // is killed and its output marked `stdout_over_cap`. `git_command` sets the
  // thread's git output cap (kGitOutputCap unless a test lowered it).
  size_t stdout_cap = SIZE_MAX;
  // The most data memory (heap and private writable mappings) the child may
  // take; `git_command` sets the thread's limit (kGitChildDataLimit unless a
  // test lowered it). An inherited lower limit stays.
  uint64_t data_limit = UINT64_MAX;
  // Further "-c" entries ("key=value"), given after kGitConfigOverrides.
  std::vector<std::string> config;
  // Set when the command could not be prepared safely (the lookup of the
  // repository's filter drivers failed, see git/filter_drivers.h): starting
  // it fails with this error and runs nothing.
  std::optional<Error> setup_error;

  GitCommand& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  GitCommand& add_args(const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return *this;
  }
  // Sets (value) or removes (nullopt) an environment variable of the child.
  GitCommand& set_env(std::string_view name, std::optional<std::string> value) {
    env.emplace_back(std::string(name), std::move(value));
    return *this;
  }
  // The full argument vector: "git", "-C", dir, the config overrides, the
  // command's own config entries, args... A subcommand that compares the work
  // tree (kWorkTreeDiffSubcommands) gets kNoSubmoduleWorkTree right after it.
  std::vector<std::string> argv() const;
};

// The "-c" pairs every child gets between "-C dir" and its arguments. The
// submodule pair keeps git out of submodules: no command recurses into them,
// and a diff never shows their changes inline (which runs git in each). The
// rest keep the repository's output settings out of what the module parses,
// each at git's own default: every formatted log and reflog line is UTF-8
// (messages re-encoded from the encoding they were stored in; a UTF-16 output
// encoding would put NUL bytes into messages and commit ids alike), a log
// lists the files of the first commit too, and a diff between revisions
// calls no text file binary for its size (a lower threshold empties every
// hunk); a diff or log pairs a renamed file with its source however many
// files changed, lists files in path order, finds the same hunks and shows
// blank context lines, paths and object ids as git prints them by default,
// each hunk header with git's own function line (the last line above it
// that starts with a letter, "_" or "$", which a pattern of the repository's
// default driver would replace); and objects are read as stored, never
// swapped by the repository's replace refs (which can make a changed file
// read as unchanged). The last pair keeps git's advice about the empty graft
// file that every child gets (a hint on standard error of every command that
// reads a commit) out of what the module reads.
inline constexpr std::string_view kGitConfigOverrides[] = {
    "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
    "-c", "safe.bareRepository=explicit", "-c", "log.showSignature=false",
    "-c", "submodule.recurse=false", "-c", "diff.submodule=short",
    "-c", "i18n.logOutputEncoding=UTF-8", "-c", "log.showRoot=true",
    "-c", "core.bigFileThreshold=512m", "-c", "diff.renames=true",
    "-c", "diff.renameLimit=1000", "-c", "diff.orderFile=/dev/null",
    "-c", "diff.algorithm=default", "-c", "diff.indentHeuristic=true",
    "-c", "diff.suppressBlankEmpty=false", "-c", "core.quotePath=true",
    "-c", "core.abbrev=auto", "-c", "core.useReplaceRefs=false",
    "-c", "diff.default.xfuncname=^[ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$].*",
    "-c", "advice.graftFileDeprecated=false"};

// A submodule is a repository of its own, with its own configuration: to
// tell whether a checked-out submodule has local modifications, git runs
// `git status` inside it, with the submodule's filter drivers and
// fsmonitor. Commands that compare the work tree therefore never look
// inside submodules; a submodule whose checked-out commit moved still shows
// as changed. Given on the command line, the switch outranks the
// repository's own settings (diff.ignoreSubmodules, submodule.<name>.ignore
// in .gitmodules), which a config override would not.
inline constexpr std::string_view kNoSubmoduleWorkTree = "--ignore-submodules=dirty";
inline constexpr std::string_view kWorkTreeDiffSubcommands[] = {"diff", "diff-files", "diff-index", "status"};

// Variables a child never inherits: everything that selects a repository,
// its object store, index, refs or work tree other than the one the command
// names (a host running inside a git hook carries several of them), and the
// diff options of the environment. The host's own config entries
// (GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT...) stay.
inline constexpr std::string_view kDroppedGitEnv[] = {
    "GIT_DIR",          "GIT_WORK_TREE",       "GIT_INDEX_FILE",          "GIT_COMMON_DIR",
    "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",   "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_NAMESPACE", "GIT_QUARANTINE_PATH",
    "GIT_CONFIG",       "GIT_ATTR_SOURCE",     "GIT_DIFF_OPTS"};

// The bound on the standard output a runner keeps for a diff, a listing or
// any other command (the default total source bound): past it the command
// fails instead of exhausting memory.
inline constexpr size_t kGitOutputCap = 268435456;

GitCommand git_command(std::string_view dir);

// Everything of git_command except the repository's filter drivers: for the
// commands that look those up, which read files and run nothing.
GitCommand protected_git_command(std::string_view dir);

// Removes the environment switches that change how git reads pathspecs
// (literal, glob, no-glob, case-insensitive), for commands that pass
// pathspecs of their own making.
void drop_pathspec_switches(GitCommand& cmd);

// The output cap that `git_command` gives the commands prepared on this
// thread; a test lowers it to show the failure without writing 256 MiB.
class ScopedGitOutputCap {
 public:
  explicit ScopedGitOutputCap(size_t cap);
  ~ScopedGitOutputCap();
  ScopedGitOutputCap(const ScopedGitOutputCap&) = delete;
  ScopedGitOutputCap& operator=(const ScopedGitOutputCap&) = delete;

 private:
  size_t previous_;
};

// The bound on a git child's data memory. A repository can make git read
// without end (a ref or an attributes file that links to /dev/zero, an order
// file named by its configuration), growing by a gigabyte a second until the
// call's timeout; past this bound git fails with "Out of memory" instead.
// Read-only mappings (pack files, the index) do not count against it.
inline constexpr uint64_t kGitChildDataLimit = uint64_t{4} << 30;

// The data limit that `git_command` gives the commands prepared on this
// thread; a test lowers it to show the bound without gigabytes.
class ScopedGitChildDataLimit {
 public:
  explicit ScopedGitChildDataLimit(uint64_t bytes);
  ~ScopedGitChildDataLimit();
  ScopedGitChildDataLimit(const ScopedGitChildDataLimit&) = delete;
  ScopedGitChildDataLimit& operator=(const ScopedGitChildDataLimit&) = delete;

 private:
  uint64_t previous_;
};

// A started child. Move-only. The child is the leader of a new process group
// (pgid == pid). Destroying a child that has not been reaped kills its process
// group and reaps it, so no path leaves a zombie or a stray git behind.
class GitChild {
 public:
  GitChild() = default;
  GitChild(GitChild&& o) noexcept;
  GitChild& operator=(GitChild&& o) noexcept;
  GitChild(const GitChild&) = delete;
  GitChild& operator=(const GitChild&) = delete;
  ~GitChild();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // True once the child is known to have exited; it may still be unreaped
  // (a zombie that keeps its process id, and so its group id, reserved).
  bool exited() const { return exited_ || reaped_; }
  int wait_status() const { return status_; }  // valid once reaped
  // A descriptor that polls readable once the child has exited, or -1 when
  // the kernel offers none (then only try_reap tells).
  int exit_fd() const { return pidfd_.get(); }

  // Parent ends of the pipes (absent unless the stream mode was Pipe). The
  // owner may take them out; a taken pipe is no longer drained or closed by
  // the waits below.
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;

  // Non-blocking reap: true when the child has exited (and is now reaped).
  // A failure of waitpid itself is reported as an Io error.
  Result<bool> try_reap();
  // Non-blocking exit test that leaves the child unreaped: true when it has
  // exited. Until it is reaped its pid cannot be reused, so signalling its
  // process group stays safe.
  Result<bool> poll_exit();
  // Waits up to `max_wait` for the child to exit, reaping it if it does.
  Result<bool> wait_for_exit(std::chrono::milliseconds max_wait);

 private:
  friend Result<GitChild> spawn_git(const GitCommand& cmd, int* start_errno);
  friend void kill_process_group(GitChild& child);
  pid_t pid_ = -1;
  UniqueFd pidfd_;  // -1 when the kernel offers no pidfd
  bool exited_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

// Starts a prepared command and bounds its data memory (`data_limit`). On
// failure returns `Io` with the operating system's error and, when
// `start_errno` is given, stores its errno there (ENOENT when `git` is not
// found on the child's PATH).
Result<GitChild> spawn_git(const GitCommand& cmd, int* start_errno = nullptr);

// What a finished child produced.
struct GitOutput {
  std::string stdout_data;  // everything the child wrote (at most the cap)
  std::string stderr_data;  // at most the first kStderrCap bytes
  int status = 0;           // the wait status
  // The child wrote more than the standard-output cap and was killed.
  bool stdout_over_cap = false;
  bool success() const;     // exited with code 0
  std::optional<int> exit_code() const;  // none when killed by a signal
};

inline constexpr size_t kStderrCap = 65536;
inline constexpr std::chrono::milliseconds kWaitStep{100};
// How long the pipes may stay open after the child exited (a grandchild
// that inherited them); then the group is killed and the output returned.
inline constexpr std::chrono::milliseconds kExitPipeGrace{200};

// The deadline and cancel token that bound one wait: the calling thread's
// child-process timeout from now, tightened by the current run's child
// deadline, and the current run's cancel token.
struct WaitContext {
  std::chrono::steady_clock::time_point deadline;  // max() when unrepresentable
  CancelFlagPtr cancel;                            // null without a current run
  uint64_t timeout_secs = 60;                      // what a Timeout error reports
  // How long a child may still run once the wait first sees the token set
  // (the thread's cancel grace, see ScopedCancelGrace); zero: not at all.
  std::chrono::milliseconds cancel_grace{0};
  mutable std::optional<std::chrono::steady_clock::time_point> cancel_seen;

  // Cancelled when the token is set (and its grace has run out), Timeout
  // when the deadline has passed.
  Result<void> check() const;
  // The next wait step: min(time left, 100 ms), zero once past the deadline.
  std::chrono::milliseconds step() const;
};
WaitContext capture_wait_context();

// The cancel grace of the waits started on this thread while the scope
// lives: a child that a set token would stop may still finish within it.
// For the steps whose answer a cancelled call still needs (the repository
// check that names the call's root): a quick git still answers, one that
// waits on something (a FIFO) ends shortly after the cancel.
class ScopedCancelGrace {
 public:
  explicit ScopedCancelGrace(std::chrono::milliseconds grace);
  ~ScopedCancelGrace();
  ScopedCancelGrace(const ScopedCancelGrace&) = delete;
  ScopedCancelGrace& operator=(const ScopedCancelGrace&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// Waits for a started child under the context (or a freshly captured one),
// draining its stdout (up to `stdout_cap` bytes) and stderr (first 65536
// bytes kept, the rest read and dropped) concurrently in reads of at most
// 64 KiB, in steps of at most 100 ms. When `input` is given and the child has
// a stdin pipe, the input is written to it in the same loop (never blocking)
// and the pipe is closed afterwards. On Cancelled, Timeout or a pipe error
// the child's process group is killed and reaped. A child that writes more
// than `stdout_cap` bytes is killed with its group and its output comes back
// marked `stdout_over_cap`. Once the child has exited, pipes still held open
// (by a grandchild) get kExitPipeGrace; then the group is killed and the
// output so far is the result. The child is reaped only after any group
// kill, so a recycled process id is never signalled.
Result<GitOutput> wait_with_deadline(GitChild& child);
Result<GitOutput> wait_with_deadline(GitChild& child, const WaitContext& ctx,
                                     std::optional<std::string_view> input = std::nullopt,
                                     size_t stdout_cap = SIZE_MAX);

// SIGKILL to the child's process group and to the child, then reap it,
// waiting at most 2 seconds. Every error is ignored. A child already reaped
// is not signalled at all: its id may belong to someone else by now.
void kill_process_group(GitChild& child);

// CommandFailed: "git <subcommand> failed: <detail>", with the shallow-clone
// hint when the detail names an unknown revision in a shallow repository.
GitError git_failure_error(std::string_view dir, const std::vector<std::string>& args,
                           std::string_view stderr_text);
// CommandFailed: "git <subcommand> failed: output exceeds <cap> bytes".
GitError git_output_cap_error(const std::vector<std::string>& args, size_t cap);

// Runs git in `dir` with `args` and returns its stdout, decoded as UTF-8 with
// invalid sequences replaced, whole and untrimmed. Every failure is a
// GitError: "git is not installed or not in PATH" when git is missing.
Result<std::string> run_git(std::string_view dir, const std::vector<std::string>& args);
// The same run with stdout as git wrote it, byte for byte: for listings of
// paths (a path is the bytes git names, whatever their encoding).
Result<std::string> run_git_bytes(std::string_view dir, const std::vector<std::string>& args);
// The twin for searches (`git grep`): the output of a search that read
// everything it searched (search_read_everything), byte for byte (its paths
// are the files' bytes; the caller decodes the lines it shows), the empty
// text for one that found nothing; any start failure is Io.
Result<std::string> run_git_allow_no_match(std::string_view dir, const std::vector<std::string>& args);

// A search (`git grep`) that read everything it searched: exit code 0 or 1,
// and nothing on standard error but git's warnings. git also exits 1, or 0
// beside the matches of the files it did read, when it could not read what
// it searched (a blob it cannot read: "error: ... unable to read ..."), so
// any other line there fails the search, as does a standard error longer than
// the runner keeps. The children run without git's advice, the one other text
// git writes there on a search that went well.
bool search_read_everything(const GitOutput& out);
// A search that read everything and found nothing: exit code 1.
bool found_no_match(const GitOutput& out);

// How a runner reports a failure to start the child.
enum class StartFailure : uint8_t {
  NotInstalledMessage,  // ENOENT -> CommandFailed "git is not installed or not in PATH"
  Io,                   // every start failure -> Io with the OS error
};
// Starts a prepared command (whatever its env) and waits with a fresh
// context, keeping at most the command's stdout cap; the building block of
// the runners above and of callers that need a modified environment (a
// temporary index, a changed PATH). A stdin pipe receives `input` and is then
// closed (closed at once without input).
Result<GitOutput> run_git_output(const GitCommand& cmd, StartFailure start_failure,
                                 std::optional<std::string_view> input = std::nullopt);
// run_git_output + the exit-status rule of run_git; output over the cap is
// git_output_cap_error.
Result<std::string> run_git_command(const GitCommand& cmd, StartFailure start_failure);

// True for errors in which git ran and answered "no" (a non-zero exit turned
// into CommandFailed by git_failure_error); false for a missing git, a
// timeout, a cancellation, I/O failures and non-git errors. Optional questions
// degrade only on such answers.
bool is_git_answer_failure(const Error& e);

// The display text of an OS error number, as the Io variant carries it.
std::string os_error_text(int err);

}  // namespace quorvel
