#pragma once
// Small git repositories made by the tests in temporary directories. The
// fixture runs git directly (posix_spawn, no shell), so that git itself
// answers what the engine is compared with (what a revision holds, which
// paths are ignored, what a diff says).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quorvel::git_testing {

struct Run {
  int status = -1;  // exit code, -1 when it did not exit normally
  std::string out;
};

// Runs argv (PATH lookup) in `cwd` with extra environment entries ("K=V"),
// capturing standard output; standard error goes to the null device.
inline Run run_argv(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::vector<std::string>& extra_env = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Run r;
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The non-empty pieces of a command's output between `sep` bytes (git's
// "-z" records with '\0', its plain lists with '\n').
inline std::vector<std::string> output_fields(const std::string& out, char sep) {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find(sep, pos);
    if (end == std::string::npos) end = out.size();
    if (end > pos) fields.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  return fields;
}

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

inline std::string make_temp_dir(const char* tag) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
  return std::filesystem::canonical(buf.data()).string();
}

class TempDir {
 public:
  explicit TempDir(const char* tag = "git-test") : root_(make_temp_dir(tag)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return root_; }

 private:
  std::string root_;
};

// A repository with a fixed identity; commits take an optional date (any
// form git accepts, e.g. "@1700000000 +0000") for author and committer.
class TestRepo {
 public:
  explicit TestRepo(std::vector<std::string> init_args = {}) : dir_("git-repo") {
    std::vector<std::string> init{"init", "-q", "-b", "main"};
    init.insert(init.end(), init_args.begin(), init_args.end());
    must(init);
    must({"config", "user.name", "Test"});
    must({"config", "user.email", "test@example.com"});
    must({"config", "commit.gpgsign", "false"});
    must({"config", "core.quotePath", "true"});
  }
  const std::string& root() const { return dir_.path(); }
  std::string path(const std::string& rel) const { return root() + "/" + rel; }

  Run git(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, root(), env);
  }
  // Runs git and fails loudly when it does not exit with 0; returns trimmed
  // standard output.
  std::string must(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    Run r = git(args, env);
    if (r.status != 0) {
      std::string joined;
      for (const auto& a : args) joined += a + " ";
      throw std::runtime_error("git failed: " + joined);
    }
    return trim(r.out);
  }

  void write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(root()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Stages everything and commits; returns the new commit id.
  std::string commit(const std::string& message, const std::string& date = "") const {
    must({"add", "-A"});
    std::vector<std::string> env;
    if (!date.empty()) env = {"GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date};
    must({"commit", "-q", "--allow-empty", "-m", message}, env);
    return must({"rev-parse", "HEAD"});
  }
  std::string rev(const std::string& r) const { return must({"rev-parse", r}); }
  // must() in another directory (a clone made by the test).
  static std::string must_in(const std::string& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    Run r = run_argv(argv, dir);
    if (r.status != 0) {
      std::string joined;
      for (const auto& a : args) joined += a + " ";
      throw std::runtime_error("git failed in " + dir + ": " + joined);
    }
    return trim(r.out);
  }
  // `git show REV:path` run directly: the oracle for a file at a revision.
  Run show(const std::string& rev, const std::string& rel) const { return git({"show", rev + ":" + rel}); }

 private:
  TempDir dir_;
};

// Open descriptors of this process.
inline size_t open_fd_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace quorvel::git_testing
