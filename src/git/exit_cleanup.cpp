#include "git/exit_cleanup.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace quorvel {
namespace {

// How long the exit waits for killed children to be gone before it removes
// the paths they may still be writing into.
constexpr auto kKilledChildGrace = std::chrono::milliseconds(500);

struct Registry {
  std::mutex mutex;
  bool exiting = false;
  std::unordered_set<pid_t> children;
  std::unordered_map<std::string, TrackedKind> paths;
};

void run_exit_cleanup() { clean_up_for_exit(); }

// Never destroyed: threads the host abandoned may use it while the process
// exits. Made on first use, which also arms the exit step.
Registry& registry() {
  static Registry* r = [] {
    auto* made = new Registry();
    std::atexit(run_exit_cleanup);
    return made;
  }();
  return *r;
}

bool exited(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;  // gone
  return info.si_pid == pid;
}

}  // namespace

bool track_child(pid_t pid) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.exiting) return false;
  r.children.insert(pid);
  return true;
}

pid_t reap_tracked_child(pid_t pid, int* status) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  pid_t got;
  do {
    got = ::waitpid(pid, status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid || (got < 0 && errno == ECHILD)) r.children.erase(pid);
  return got;
}

bool make_tracked_path(const std::string& path, TrackedKind kind, const std::function<bool()>& make) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.exiting || !make()) return false;
  r.paths[path] = kind;
  return true;
}

bool track_path(const std::string& path, TrackedKind kind) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.exiting) return false;
  r.paths[path] = kind;
  return true;
}

void untrack_path(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.paths.erase(path);
}

void clean_up_for_exit() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.exiting) return;
  r.exiting = true;
  // Unreaped children keep their ids (and so their group ids) reserved:
  // signalling them is safe while the lock keeps them from being reaped.
  for (pid_t pid : r.children) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  const auto until = std::chrono::steady_clock::now() + kKilledChildGrace;
  for (pid_t pid : r.children) {
    while (!exited(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const auto& [path, kind] : r.paths) {
    std::error_code ec;
    if (kind == TrackedKind::Directory)
      std::filesystem::remove_all(path, ec);  // never follows symbolic links
    else
      ::unlink(path.c_str());
  }
  r.paths.clear();
}

}  // namespace quorvel
