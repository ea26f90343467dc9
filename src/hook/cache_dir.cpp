#include "hook/cache_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "git/runner.h"
#include "resource/env.h"
#include "util/text.h"

namespace quorvel::hook {
namespace {

// An empty or relative variable counts as unset: the hook runs in the
// agent's working directory, and a relative cache would land inside the
// repository under review.
std::optional<std::string> absolute_env(const char* name) {
  std::optional<std::string> v = env_raw(name);
  if (!v || !v->starts_with('/')) return std::nullopt;
  return v;
}

std::string join(std::string base, std::string_view name) {
  if (base.empty() || base.back() != '/') base += '/';
  base.append(name);
  return base;
}

// mkdir -p with mode 0700 for every directory it creates.
bool make_directories(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
  if (errno != ENOENT) return false;
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  if (!make_directories(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// A directory (not a link to one) owned by the user and writable by nobody
// else.
bool is_private_dir(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

int open_new_file(const std::string& path) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, 0600);
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool is_regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool ensure_writable_dir(const std::string& dir) {
  if (dir.empty() || !make_directories(dir) || !is_private_dir(dir)) return false;
  const std::string probe = join(dir, ".probe-" + std::to_string(::getpid()));
  UniqueFd fd(open_new_file(probe));
  if (!fd) return false;
  fd.reset();
  return ::unlink(probe.c_str()) == 0;
}

std::optional<std::string> cache_dir() {
  std::optional<std::string> base = absolute_env("QUORVEL_CACHE_DIR");
  if (!base) base = absolute_env("XDG_CACHE_HOME");
  if (!base) {
    if (std::optional<std::string> home = absolute_env("HOME")) base = join(*home, ".cache");
  }
  if (base) {
    std::string candidate = join(*base, "quorvel");
    if (ensure_writable_dir(candidate)) return candidate;
  }
  std::optional<std::string> user = env_raw("USER");
  if (user && !is_valid_utf8(*user)) user.reset();
  std::string candidate = join(absolute_env("TMPDIR").value_or("/tmp"), "quorvel-" + user.value_or(""));
  if (ensure_writable_dir(candidate)) return candidate;
  return std::nullopt;
}

bool write_new_private_file(const std::string& path, std::string_view bytes) {
  UniqueFd fd(open_new_file(path));
  return fd && write_all(fd.get(), bytes);
}

bool append_private_file(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  return fd && is_regular(fd.get()) && write_all(fd.get(), bytes);
}

std::optional<std::string> read_regular_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || !is_regular(fd.get())) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace quorvel::hook
