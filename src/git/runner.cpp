#include "git/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "git/exit_cleanup.h"
#include "git/filter_drivers.h"
#include "git/git_text.h"
#include "git/runner_internal.h"
#include "git/temp_objects.h"
#include "resource/env.h"
#include "resource/run_state.h"
#include "util/pipe_write.h"
#include "util/text.h"


namespace quorvel {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 65536;
constexpr milliseconds kKillReapWait{2000};
constexpr std::string_view kNotInstalled = "git is not installed or not in PATH";
constexpr std::string_view kShallowHint =
    " (this is a shallow clone, so the revision may simply be missing: run 'git fetch --deepen=1' or check out "
    "with fetch-depth: 0)";

// Moves a descriptor above the standard streams so that the child's dup2
// onto 0, 1 or 2 always clears close-on-exec.
Result<UniqueFd> above_std_streams(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Error(GitError::os(errno).to_error());
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return GitError::os(errno).to_error();
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  auto r = above_std_streams(std::move(p.read));
  if (!r) return r.error();
  auto w = above_std_streams(std::move(p.write));
  if (!w) return w.error();
  return Pipe{std::move(*r), std::move(*w)};
}

// The child's environment: the inherited one with the command's changes.
std::vector<std::string> child_environment(const GitCommand& cmd) {
  std::vector<std::string> env;
  // The snapshot, not `environ`: the host may be rewriting the environment
  // on another thread while this one runs without the interpreter lock.
  for (std::string& e : environment_entries()) env.push_back(std::move(e));
  for (const auto& [name, value] : cmd.env) {
    std::string prefix = name + "=";
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; }),
              env.end());
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

std::optional<std::string_view> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

// Finds `git` on the child's PATH. Empty and relative PATH elements (which
// would be resolved against the current directory) are skipped: the engine
// never runs a `git` that happens to sit in whatever directory the host
// process was started from.
std::optional<std::string> find_git(const std::vector<std::string>& env) {
  std::string_view path = env_value(env, "PATH").value_or("/bin:/usr/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string_view dir = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (dir.starts_with('/')) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += "git";
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // always close-on-exec
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

milliseconds ceil_ms(SteadyClock::duration d) { return std::chrono::ceil<milliseconds>(d); }

// Lowers a started child's data limit to `limit` (an inherited lower limit
// stays); an errno on failure. posix_spawn returns once the child has
// executed git, and the limit follows at once, long before a runaway read
// can have grown far.
int limit_child_data(pid_t pid, uint64_t limit) {
  struct rlimit current;
  if (::getrlimit(RLIMIT_DATA, &current) != 0) return errno;
  if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur <= limit) return 0;
  struct rlimit lowered = current;
  lowered.rlim_cur = static_cast<rlim_t>(limit);
  if (current.rlim_max != RLIM_INFINITY && lowered.rlim_cur > current.rlim_max) lowered.rlim_cur = current.rlim_max;
  return ::prlimit(pid, RLIMIT_DATA, &lowered, nullptr) == 0 ? 0 : errno;
}

}  // namespace

// ---- UniqueFd ----

std::string os_error_text(int err) {
  char buf[256];
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

// ---- GitCommand ----

namespace {

thread_local size_t t_git_output_cap = kGitOutputCap;
thread_local uint64_t t_git_data_limit = kGitChildDataLimit;
thread_local milliseconds t_cancel_grace{0};

}  // namespace

GitCommand protected_git_command(std::string_view dir) {
  GitCommand cmd;
  cmd.dir = std::string(dir);
  cmd.stdout_cap = t_git_output_cap;
  cmd.data_limit = t_git_data_limit;
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  for (std::string_view name : kDroppedGitEnv) cmd.set_env(std::string(name), std::nullopt);
  // No transport is allowed (an empty list), so nothing is fetched at run
  // time, not even the missing objects of a partial clone; and git takes no
  // optional locks (a diff of the work tree does not rewrite the index).
  cmd.set_env("GIT_ALLOW_PROTOCOL", "");
  cmd.set_env("GIT_NO_LAZY_FETCH", "1");
  cmd.set_env("GIT_OPTIONAL_LOCKS", "0");
  // No graft file gives a commit other parents than it records (one whose
  // tree equals its child's would empty the child's diff).
  cmd.set_env("GIT_GRAFT_FILE", "/dev/null");
  // No advice on standard error, from a git that knows the switch (older
  // ones get the config override for the graft file's hint).
  cmd.set_env("GIT_ADVICE", "0");
  // git's messages in English whatever the host's locale: the runner reads
  // "fatal:" lines and a few messages to tell one failure from another, and
  // a translated git (LANG=de_DE.UTF-8) words them otherwise. The language
  // list changes only the messages, not how git reads or compares text.
  cmd.set_env("LANGUAGE", "C");
  return cmd;
}

size_t thread_git_output_cap() { return t_git_output_cap; }

ScopedGitOutputCap::ScopedGitOutputCap(size_t cap) : previous_(t_git_output_cap) { t_git_output_cap = cap; }
ScopedGitOutputCap::~ScopedGitOutputCap() { t_git_output_cap = previous_; }

ScopedGitChildDataLimit::ScopedGitChildDataLimit(uint64_t bytes) : previous_(t_git_data_limit) {
  t_git_data_limit = bytes;
}
ScopedGitChildDataLimit::~ScopedGitChildDataLimit() { t_git_data_limit = previous_; }

ScopedCancelGrace::ScopedCancelGrace(milliseconds grace) : previous_(t_cancel_grace) { t_cancel_grace = grace; }
ScopedCancelGrace::~ScopedCancelGrace() { t_cancel_grace = previous_; }

GitCommand git_command(std::string_view dir) {
  GitCommand cmd = protected_git_command(dir);
  auto plan = repository_filter_plan(dir);
  if (plan)
    apply_filter_plan(cmd, *plan);
  else
    cmd.setup_error = plan.error();
  read_temp_objects(cmd);
  return cmd;
}

void drop_pathspec_switches(GitCommand& cmd) {
  for (const char* name : {"GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS",
                           "GIT_ICASE_PATHSPECS"}) {
    cmd.set_env(name, std::nullopt);
  }
}

std::vector<std::string> GitCommand::argv() const {
  std::vector<std::string> v{"git", "-C", dir};
  for (std::string_view o : kGitConfigOverrides) v.emplace_back(o);
  for (const std::string& entry : config) {
    v.emplace_back("-c");
    v.push_back(entry);
  }
  v.insert(v.end(), args.begin(), args.end());
  if (!args.empty()) {
    const std::string& sub = args.front();
    for (std::string_view diff : kWorkTreeDiffSubcommands) {
      if (sub == diff) {
        v.insert(v.end() - static_cast<std::ptrdiff_t>(args.size() - 1), std::string(kNoSubmoduleWorkTree));
        break;
      }
    }
  }
  return v;
}

// ---- GitChild ----

GitChild::GitChild(GitChild&& o) noexcept
    : stdin_pipe(std::move(o.stdin_pipe)),
      stdout_pipe(std::move(o.stdout_pipe)),
      stderr_pipe(std::move(o.stderr_pipe)),
      pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      exited_(o.exited_),
      reaped_(o.reaped_),
      status_(o.status_) {}

GitChild& GitChild::operator=(GitChild&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !reaped_) kill_process_group(*this);
    stdin_pipe = std::move(o.stdin_pipe);
    stdout_pipe = std::move(o.stdout_pipe);
    stderr_pipe = std::move(o.stderr_pipe);
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    exited_ = o.exited_;
    reaped_ = o.reaped_;
    status_ = o.status_;
  }
  return *this;
}

GitChild::~GitChild() {
  if (pid_ > 0 && !reaped_) kill_process_group(*this);
}

Result<bool> GitChild::try_reap() {
  if (reaped_) return true;
  if (pid_ <= 0) return GitError::io("no child process").to_error();
  int st = 0;
  pid_t r = reap_tracked_child(pid_, &st);
  if (r == pid_) {
    exited_ = true;
    reaped_ = true;
    status_ = st;
    pidfd_.reset();
    return true;
  }
  if (r == 0) return false;
  return GitError::os(errno).to_error();
}

Result<bool> GitChild::poll_exit() {
  if (exited_ || reaped_) return true;
  if (pid_ <= 0) return GitError::io("no child process").to_error();
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid_) exited_ = true;
      return exited_;
    }
    if (errno == EINTR) continue;
    return GitError::os(errno).to_error();
  }
}

Result<bool> GitChild::wait_for_exit(milliseconds max_wait) {
  auto until = SteadyClock::now() + max_wait;
  milliseconds nap{1};
  for (;;) {
    auto reaped = try_reap();
    if (!reaped || *reaped) return reaped;
    auto now = SteadyClock::now();
    if (now >= until) return false;
    milliseconds left = ceil_ms(until - now);
    if (pidfd_) {
      struct pollfd p = {pidfd_.get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) return GitError::os(errno).to_error();
    } else {
      std::this_thread::sleep_for(std::min(nap, left));
      nap = std::min(nap * 2, milliseconds(20));
    }
  }
}

Result<GitChild> spawn_git(const GitCommand& cmd, int* start_errno) {
  auto fail = [&](int err) -> Result<GitChild> {
    if (start_errno) *start_errno = err;
    return GitError::os(err).to_error();
  };
  if (cmd.setup_error) return *cmd.setup_error;
  // An argument is handed over as a C string: one with a NUL byte would
  // act on its prefix alone.
  if (cmd.dir.find('\0') != std::string::npos) return GitError::not_a_repo(cmd.dir).to_error();
  for (const std::string& a : cmd.args)
    if (a.find('\0') != std::string::npos) return GitError::invalid_path(a).to_error();
  for (const auto& [name, value] : cmd.env)
    if (name.find('\0') != std::string::npos || (value && value->find('\0') != std::string::npos))
      return fail(EINVAL);
  std::vector<std::string> env = child_environment(cmd);
  std::optional<std::string> program = find_git(env);
  if (!program) return fail(ENOENT);

  std::optional<Pipe> in, out, err;
  auto make = [&](ChildStream mode, std::optional<Pipe>& slot) -> Result<void> {
    if (mode != ChildStream::Pipe) return ok_result();
    auto p = make_pipe();
    if (!p) return p.error();
    slot = std::move(*p);
    return ok_result();
  };
  for (auto r : {make(cmd.stdin_mode, in), make(cmd.stdout_mode, out), make(cmd.stderr_mode, err)}) {
    if (!r) {
      if (start_errno) *start_errno = EMFILE;
      return r.error();
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in)
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out)
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (err)
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the host opened without close-on-exec stay out of git too.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  // Signals the host may ignore (Python ignores SIGPIPE and SIGXFSZ) would
  // stay ignored across exec; git expects the defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> args = cmd.argv();
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(rc);

  GitChild child;
  child.pid_ = pid;
  child.pidfd_ = UniqueFd(open_pidfd(pid));
  if (!track_child(pid)) {
    // The process is exiting: nothing may start any more.
    kill_process_group(child);
    return GitError::io("the process is exiting").to_error();
  }
  if (cmd.data_limit != UINT64_MAX) {
    if (int limit_errno = limit_child_data(pid, cmd.data_limit); limit_errno != 0) {
      // An unbounded child is not started at all.
      kill_process_group(child);
      return GitError::io("cannot bound the memory of git: " + os_error_text(limit_errno)).to_error();
    }
  }
  if (in) child.stdin_pipe = std::move(in->write);
  if (out) child.stdout_pipe = std::move(out->read);
  if (err) child.stderr_pipe = std::move(err->read);
  return child;  // the child's ends close here, in the parent
}

void kill_process_group(GitChild& child) {
  // A reaped child's id (and so its group id) may already name another
  // process: only an unreaped child, alive or a zombie, is signalled.
  if (child.pid_ <= 0 || child.reaped_) return;
  ::kill(-child.pid_, SIGKILL);
  ::kill(child.pid_, SIGKILL);
  (void)child.wait_for_exit(kKillReapWait);
}

// ---- Output and wait ----

bool GitOutput::success() const { return !stdout_over_cap && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::optional<int> GitOutput::exit_code() const {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

WaitContext capture_wait_context() {
  WaitContext ctx;
  ctx.timeout_secs = thread_child_timeout_secs();
  ctx.cancel_grace = t_cancel_grace;
  auto now = SteadyClock::now();
  using Rep = SteadyClock::duration::rep;
  const Rep max_secs = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::time_point::max() - now).count();
  if (ctx.timeout_secs >= static_cast<uint64_t>(std::max<Rep>(max_secs, 0)))
    ctx.deadline = SteadyClock::time_point::max();
  else
    ctx.deadline = now + std::chrono::seconds(static_cast<Rep>(ctx.timeout_secs));
  if (RunPtr run = current_run()) {
    ctx.cancel = run->cancel_flag();
    if (auto child_deadline = run->child_deadline(); child_deadline && *child_deadline <= ctx.deadline)
      ctx.deadline = *child_deadline;
  }
  return ctx;
}

Result<void> WaitContext::check() const {
  if (cancel && cancel->is_cancelled()) {
    const auto now = SteadyClock::now();
    if (!cancel_seen) cancel_seen = now;
    if (now - *cancel_seen >= cancel_grace) return GitError::cancelled().to_error();
  }
  if (SteadyClock::now() >= deadline) return GitError::timeout(timeout_secs).to_error();
  return ok_result();
}

milliseconds WaitContext::step() const {
  auto now = SteadyClock::now();
  if (now >= deadline) return milliseconds(0);
  if (deadline - now >= kWaitStep) return kWaitStep;
  return std::min(kWaitStep, ceil_ms(deadline - now));
}

Result<GitOutput> wait_with_deadline(GitChild& child) { return wait_with_deadline(child, capture_wait_context()); }

Result<GitOutput> wait_with_deadline(GitChild& child, const WaitContext& ctx, std::optional<std::string_view> input,
                                     size_t stdout_cap) {
  GitOutput out;
  std::string_view pending_input;
  if (input && child.stdin_pipe) {
    pending_input = *input;
    int flags = ::fcntl(child.stdin_pipe.get(), F_GETFL);
    if (flags >= 0) ::fcntl(child.stdin_pipe.get(), F_SETFL, flags | O_NONBLOCK);
    if (pending_input.empty()) child.stdin_pipe.reset();
  }
  std::vector<char> buffer(kReadChunk);
  size_t stderr_seen = 0;
  std::optional<SteadyClock::time_point> grace_end;  // set once the child has exited

  auto close_pipes = [&] {
    child.stdin_pipe.reset();
    child.stdout_pipe.reset();
    child.stderr_pipe.reset();
  };
  auto finish_with_error = [&](Error e, bool kill) -> Result<GitOutput> {
    if (kill) kill_process_group(child);
    close_pipes();
    return e;
  };
  // The child has exited (or is being killed): kill what is left of its
  // group when asked (the unreaped leader keeps the group id reserved),
  // then reap it.
  auto finish = [&](bool kill_group) -> Result<GitOutput> {
    if (kill_group) {
      kill_process_group(child);
    } else {
      auto reaped = child.wait_for_exit(kKillReapWait);
      if (!reaped) return finish_with_error(reaped.error(), false);
    }
    close_pipes();
    out.status = child.wait_status();
    return out;
  };
  // Reads one chunk from a pipe: false on a read error (errno set).
  auto drain = [&](UniqueFd& fd, bool is_stderr) -> bool {
    size_t want = buffer.size();
    if (!is_stderr) {
      size_t room = stdout_cap - out.stdout_data.size();
      if (room < want) want = room + 1;  // one byte more tells that the output goes on
    }
    ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) {
      fd.reset();
      return true;
    }
    if (!is_stderr) {
      size_t room = stdout_cap - out.stdout_data.size();
      if (static_cast<size_t>(n) > room) {
        out.stdout_data.append(buffer.data(), room);
        out.stdout_over_cap = true;
      } else {
        out.stdout_data.append(buffer.data(), static_cast<size_t>(n));
      }
    } else {
      size_t keep = stderr_seen < kStderrCap ? std::min(static_cast<size_t>(n), kStderrCap - stderr_seen) : 0;
      out.stderr_data.append(buffer.data(), keep);
      stderr_seen += static_cast<size_t>(n);
    }
    return true;
  };

  for (;;) {
    if (!child.exited()) {
      if (auto live = ctx.check(); !live) return finish_with_error(live.error(), true);
      auto exited = child.poll_exit();
      if (!exited) return finish_with_error(exited.error(), false);
      if (*exited) {
        grace_end = SteadyClock::now() + kExitPipeGrace;
        child.stdin_pipe.reset();  // nobody reads it any more
      }
    }
    if (child.exited()) {
      if (!child.stdout_pipe && !child.stderr_pipe) return finish(false);
      // A grandchild holds the pipes open: its output is not git's answer.
      if (SteadyClock::now() >= *grace_end) return finish(true);
    }

    std::array<struct pollfd, 4> fds{};
    std::array<int, 4> role{};  // 0 stdout, 1 stderr, 2 stdin, 3 pidfd
    nfds_t n = 0;
    auto add = [&](int fd, short events, int r) {
      fds[n] = {fd, events, 0};
      role[n] = r;
      ++n;
    };
    if (child.stdout_pipe) add(child.stdout_pipe.get(), POLLIN, 0);
    if (child.stderr_pipe) add(child.stderr_pipe.get(), POLLIN, 1);
    if (child.stdin_pipe && !pending_input.empty()) add(child.stdin_pipe.get(), POLLOUT, 2);
    if (!child.exited() && child.exit_fd() >= 0) add(child.exit_fd(), POLLIN, 3);

    milliseconds step = child.exited() ? std::min(kWaitStep, ceil_ms(*grace_end - SteadyClock::now())) : ctx.step();
    // Without a pidfd, an exit is only seen between polls: keep them short.
    if (!child.exited() && child.exit_fd() < 0) step = std::min(step, milliseconds(10));
    step = std::max(step, milliseconds(0));
    if (n == 0) {
      std::this_thread::sleep_for(step);
      continue;
    }
    int ready = ::poll(fds.data(), n, static_cast<int>(step.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return finish_with_error(GitError::os(errno).to_error(), true);
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      switch (role[i]) {
        case 0:
        case 1: {
          UniqueFd& fd = role[i] == 0 ? child.stdout_pipe : child.stderr_pipe;
          if (!fd) break;
          if (!drain(fd, role[i] == 1)) return finish_with_error(GitError::os(errno).to_error(), true);
          if (out.stdout_over_cap) return finish(true);
          break;
        }
        case 2: {
          if (!child.stdin_pipe) break;
          if (fds[i].revents & (POLLERR | POLLHUP)) {
            child.stdin_pipe.reset();  // the child stopped reading
            break;
          }
          ssize_t w = write_without_sigpipe(child.stdin_pipe.get(), pending_input.data(), pending_input.size());
          if (w > 0) pending_input.remove_prefix(static_cast<size_t>(w));
          if ((w < 0 && errno != EAGAIN) || w == 0 || pending_input.empty()) child.stdin_pipe.reset();
          break;
        }
        default:
          break;  // the exit is noticed at the top of the loop
      }
    }
  }
}

// ---- Failure messages ----

namespace {

bool is_shallow_repository(std::string_view dir) {
  GitCommand cmd = git_command(dir);
  cmd.add_args({"rev-parse", "--is-shallow-repository"});
  auto out = run_git_output(cmd, StartFailure::Io);
  return out && out->success() && trim_whitespace(utf8_lossy(out->stdout_data)) == "true";
}


std::string git_subcommand(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.empty() || a[0] != '-') return a;
  return "command";
}

}  // namespace

GitError git_output_cap_error(const std::vector<std::string>& args, size_t cap) {
  return GitError::command_failed("git " + git_subcommand(args) + " failed: output exceeds " + std::to_string(cap) +
                                  " bytes");
}

GitError git_failure_error(std::string_view dir, const std::vector<std::string>& args, std::string_view stderr_text) {
  std::string subcommand = git_subcommand(args);
  std::optional<std::string_view> detail;
  std::optional<std::string_view> first_non_empty;
  for (std::string_view line : split_lines(stderr_text)) {
    std::string_view t = trim_whitespace(line);
    if (t.starts_with("fatal:") || t.starts_with("error:")) {
      detail = t;
      break;
    }
    if (!first_non_empty && !t.empty()) first_non_empty = t;
  }
  std::string message = "git " + subcommand + " failed: ";
  std::string_view chosen = detail ? *detail : first_non_empty ? *first_non_empty : std::string_view("unknown error");
  message += chosen;
  if (chosen.find("unknown revision") != std::string_view::npos && is_shallow_repository(dir)) message += kShallowHint;
  return GitError::command_failed(std::move(message));
}

// ---- Runners ----

namespace {

// Standard output as text: valid UTF-8 is handed on without a copy.
std::string output_text(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  return utf8_lossy(bytes);
}

}  // namespace

Result<GitOutput> run_git_output(const GitCommand& cmd, StartFailure start_failure,
                                 std::optional<std::string_view> input) {
  int start_errno = 0;
  auto child = spawn_git(cmd, &start_errno);
  if (!child) {
    if (start_failure == StartFailure::NotInstalledMessage && start_errno == ENOENT)
      return GitError::command_failed(std::string(kNotInstalled)).to_error();
    return child.error();
  }
  // Nobody else can feed this child: without input its stdin ends at once.
  if (!input) child->stdin_pipe.reset();
  return wait_with_deadline(*child, capture_wait_context(), input, cmd.stdout_cap);
}

namespace {

Result<std::string> run_git_command_bytes(const GitCommand& cmd, StartFailure start_failure) {
  auto out = run_git_output(cmd, start_failure);
  if (!out) return out.error();
  if (out->stdout_over_cap) return git_output_cap_error(cmd.args, cmd.stdout_cap).to_error();
  if (out->success()) return std::move(out->stdout_data);
  return git_failure_error(cmd.dir, cmd.args, utf8_lossy(out->stderr_data)).to_error();
}

}  // namespace

Result<std::string> run_git_command(const GitCommand& cmd, StartFailure start_failure) {
  auto out = run_git_command_bytes(cmd, start_failure);
  if (!out) return out.error();
  return output_text(std::move(*out));
}

Result<std::string> run_git(std::string_view dir, const std::vector<std::string>& args) {
  GitCommand cmd = git_command(dir);
  cmd.add_args(args);
  return run_git_command(cmd, StartFailure::NotInstalledMessage);
}

Result<std::string> run_git_bytes(std::string_view dir, const std::vector<std::string>& args) {
  GitCommand cmd = git_command(dir);
  cmd.add_args(args);
  return run_git_command_bytes(cmd, StartFailure::NotInstalledMessage);
}

Result<std::string> run_git_allow_no_match(std::string_view dir, const std::vector<std::string>& args) {
  GitCommand cmd = git_command(dir);
  cmd.add_args(args);
  auto out = run_git_output(cmd, StartFailure::Io);
  if (!out) return out.error();
  if (out->stdout_over_cap) return git_output_cap_error(cmd.args, cmd.stdout_cap).to_error();
  if (!search_read_everything(*out))
    return git_failure_error(cmd.dir, cmd.args, utf8_lossy(out->stderr_data)).to_error();
  if (out->success()) return std::move(out->stdout_data);
  return std::string();
}

bool search_read_everything(const GitOutput& out) {
  const std::optional<int> code = out.exit_code();
  if (out.stdout_over_cap || !code || (*code != 0 && *code != 1) || out.stderr_data.size() >= kStderrCap) return false;
  for (std::string_view line : split_every(out.stderr_data, '\n'))
    if (!trim_whitespace(line).empty() && !line.starts_with("warning: ")) return false;
  return true;
}

bool found_no_match(const GitOutput& out) { return out.exit_code() == 1 && search_read_everything(out); }

Result<void> git_stdin_writer(UniqueFd stdin_pipe, std::string bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = write_without_sigpipe(stdin_pipe.get(), rest.data(), rest.size());
    if (n < 0) return GitError::os(errno).to_error();
    if (n == 0) return GitError::io("failed to write whole buffer").to_error();
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return ok_result();  // the pipe closes as stdin_pipe goes out of scope
}

bool is_git_answer_failure(const Error& e) {
  const GitError* g = e.payload_as<GitError>();
  return g && g->kind() == GitError::Kind::CommandFailed && g->text() != kNotInstalled;
}

}  // namespace quorvel
