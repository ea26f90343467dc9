#include "util/private_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include "util/paths.h"

namespace quorvel {

bool is_own_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

bool is_trusted_dir(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0)) return false;
  return (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// A trusted directory that is the effective user's alone: a cache's levels.
static bool is_private_dir(const struct stat& st) {
  return is_trusted_dir(st) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

namespace {

// Links followed in one walk at most, as the kernel allows in one lookup.
constexpr int kMaxLinks = 40;

// The components of `path` pushed on `pending`, the first one last (so that
// it is taken first).
void push_components(std::vector<std::string>& pending, std::string_view path) {
  const std::vector<std::string_view> parts = path_components(path, LeadingDot::Dropped);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (*it != "/") pending.emplace_back(*it);
  }
}

// The target of the link that `fd` (opened O_PATH | O_NOFOLLOW) is; none
// with errno set when it cannot be read.
std::optional<std::string> link_target(int fd) {
  std::string target(PATH_MAX, '\0');  // on the heap: the frame stays small
  const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
  if (n < 0) return std::nullopt;
  if (static_cast<size_t>(n) >= target.size()) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  target.resize(static_cast<size_t>(n));
  return target;
}

// The directory an absolute path names, reached from "/" one component at
// a time: each is opened without following it and checked as it is
// reached, so that only what was checked is ever entered. Every directory
// on the way must be trusted. A link is followed only when it is the user's
// or root's: another user's link, even in a sticky directory, could point
// the path at any directory of the user's, and the kernel's own rule against
// such links may be off and leaves group-writable directories out. With
// `create`, a missing directory is made (0700) in its checked parent, so
// nothing is ever made through a refused link. The directory comes opened
// (O_PATH) with its path, links resolved, in `path`.
struct ReachedDir {
  UniqueFd fd;
  std::string path;
  int error = 0;  // a component missing, not a directory or not openable
};

ReachedDir reach_trusted_dir(std::string_view path, bool create) {
  ReachedDir out;
  if (!path.starts_with('/')) return out;
  const auto failed = [](int error) {
    ReachedDir unreached;
    unreached.error = error;
    return unreached;
  };
  // The directory reached so far and the names that lead to it from "/".
  // Only one descriptor is held: a parent is reopened through "..", which
  // nobody else can have moved, since every directory on the way is trusted.
  UniqueFd dir;
  std::vector<std::string> names;
  const auto enter = [&dir](UniqueFd fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !is_trusted_dir(st)) return false;
    dir = std::move(fd);
    return true;
  };
  const auto enter_root = [&] {
    names.clear();
    return enter(UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)));
  };
  if (!enter_root()) return out;
  std::vector<std::string> pending;
  push_components(pending, path);
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".." && names.empty()) continue;  // "/.." is "/"
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
      fd.reset(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd) return failed(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != ::geteuid() && st.st_uid != 0) return out;
      if (++links > kMaxLinks) return failed(ELOOP);
      const std::optional<std::string> target = link_target(fd.get());
      if (!target) return failed(errno);
      if (target->empty()) return failed(ENOENT);
      if (target->starts_with('/') && !enter_root()) return out;
      push_components(pending, *target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    if (!enter(std::move(fd))) return out;
    if (name == "..") {
      names.pop_back();
    } else {
      names.push_back(std::move(name));
    }
  }
  std::string resolved;
  for (const std::string& name : names) resolved.append("/").append(name);
  out.path = resolved.empty() ? std::string("/") : std::move(resolved);
  out.fd = std::move(dir);
  return out;
}

}  // namespace

TrustedDir trusted_dir_path(const std::string& dir) {
  ReachedDir reached = reach_trusted_dir(dir, false);
  return {std::move(reached.path), reached.error};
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
  // Whoever may rename entries of a level above, or owns a link on the way,
  // could swap the levels below for their own between two uses: such a base
  // is refused. Levels are made only once the one above has been checked.
  UniqueFd dir = reach_trusted_dir(base, true).fd;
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
