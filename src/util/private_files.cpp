#include "util/private_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quorvel {
namespace {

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

}  // namespace

bool is_own_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

bool is_trusted_dir(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0)) return false;
  return (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// A trusted directory that is the effective user's alone: a cache's levels.
static bool is_private_dir(const struct stat& st) {
  return is_trusted_dir(st) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

TrustedDir trusted_dir_path(const std::string& dir) {
  TrustedDir out;
  if (!dir.starts_with('/')) return out;
  // realpath allocates its answer: a PATH_MAX buffer would put 4 KiB on a
  // host thread's stack.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(dir.c_str(), nullptr), &::free);
  if (!resolved) {
    out.error = errno;
    return out;
  }
  const std::string path(resolved.get());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out.error = errno;
    return out;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.error = ENOTDIR;
    return out;
  }
  // Every level from the top down, without following a link: the resolved
  // path has none, so one there now was put in meanwhile.
  const auto trusted = [](const std::string& level) {
    struct stat level_st {};
    return ::lstat(level.c_str(), &level_st) == 0 && is_trusted_dir(level_st);
  };
  if (!trusted("/")) return out;
  for (size_t i = 1; i <= path.size(); ++i) {
    if ((i == path.size() || path[i] == '/') && !trusted(path.substr(0, i))) return out;
  }
  out.path = path;
  return out;
}

UniqueFd open_private_dir(int at, const std::string& name, bool create) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  if (create && ::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return {};
  UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !is_private_dir(st)) return {};
  return fd;
}

UniqueFd open_private_dirs(const std::string& base, std::string_view levels) {
  if (base.empty() || !make_directories(base)) return {};
  // Whoever may rename entries of a level above could swap the levels below
  // for their own between two uses: such a base is refused. A trusted path
  // can change only by its owners, so opening it again is safe.
  const TrustedDir trusted = trusted_dir_path(base);
  if (trusted.path.empty()) return {};
  UniqueFd dir(::open(trusted.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  size_t pos = 0;
  while (dir && pos < levels.size()) {
    size_t slash = levels.find('/', pos);
    if (slash == std::string_view::npos) slash = levels.size();
    if (slash > pos) dir = open_private_dir(dir.get(), std::string(levels.substr(pos, slash - pos)), true);
    pos = slash + 1;
  }
  return dir;
}

UniqueFd open_private_dir_path(const std::string& dir, std::string_view levels) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return {};
  std::string below = path.substr(slash + 1);
  if (!levels.empty()) below.append("/").append(levels);
  return open_private_dirs(slash == 0 ? "/" : path.substr(0, slash), below);
}

UniqueFd create_private_file(int at, const std::string& name) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(at, name.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlinkat(at, name.c_str(), 0) == 0) fd = ::openat(at, name.c_str(), flags, 0600);
  return UniqueFd(fd);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool write_new_private_file(int at, const std::string& name, std::string_view bytes) {
  UniqueFd fd = create_private_file(at, name);
  return fd && write_all(fd.get(), bytes);
}

bool append_private_file(int at, const std::string& name, std::string_view bytes) {
  UniqueFd fd(::openat(at, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  return fd && ::fstat(fd.get(), &st) == 0 && is_own_regular_file(st) && write_all(fd.get(), bytes);
}

UniqueFd open_private_file(int at, const std::string& name, uint64_t max_bytes, struct stat& st) {
  UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !is_own_regular_file(st)) return {};
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return {};
  return fd;
}

std::optional<std::string> read_private_file(int at, const std::string& name, uint64_t max_bytes) {
  struct stat st {};
  UniqueFd fd = open_private_file(at, name, max_bytes, st);
  if (!fd) return std::nullopt;
  const uint64_t limit = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buf(65536);  // on the heap: the frame stays small
  while (out.size() < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - out.size()));
    const ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buf.data(), static_cast<size_t>(n));
  }
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

}  // namespace quorvel
