#include "hook/markers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "git/runner.h"
#include "util/text.h"

namespace quorvel {
namespace {

// The value of a variable that holds an absolute path.
std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// Whether the path is a directory (not a link) of ours; with `tighten` a
// directory that others may read or write is made ours alone.
bool is_private_dir(const std::string& dir, bool tighten) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) == 0) return true;
  return tighten && ::chmod(dir.c_str(), 0700) == 0;
}

bool make_dirs(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Opens a new file for writing: created here, 0600, never through a link.
UniqueFd create_exclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A temporary file left by a process that died with our id: remove it
    // (unlink never follows a link) and try once more.
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  return UniqueFd(fd);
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

std::optional<std::string> seen_dir() {
  std::optional<std::string> dir = cache_dir();
  if (!dir) return std::nullopt;
  const std::string seen = *dir + "/seen";
  if (!make_dirs(seen) || !is_private_dir(seen, true)) return std::nullopt;
  return seen;
}

// The temporary name: the marker name with its extension set to "tmp" and
// the process id.
std::string temporary_name(std::string_view name) {
  const std::string tmp = "tmp" + std::to_string(::getpid());
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + "." + tmp;
  return std::string(name.substr(0, dot + 1)) + tmp;
}

}  // namespace

bool ensure_private_dir(const std::string& dir) {
  if (!make_dirs(dir) || !is_private_dir(dir, true)) return false;
  const std::string probe = dir + "/.probe-" + std::to_string(::getpid());
  UniqueFd fd = create_exclusive(probe);
  if (!fd) return false;
  fd.reset();
  return ::unlink(probe.c_str()) == 0;
}

std::optional<std::string> cache_dir() {
  std::optional<std::string> base = absolute_env("QUORVEL_CACHE_DIR");
  if (!base) base = absolute_env("XDG_CACHE_HOME");
  if (!base) {
    if (std::optional<std::string> home = absolute_env("HOME")) base = *home + "/.cache";
  }
  if (base) {
    const std::string candidate = *base + "/quorvel";
    if (ensure_private_dir(candidate)) return candidate;
  }
  std::string user;
  if (const char* u = std::getenv("USER"); u && is_valid_utf8(u)) user = u;
  if (user.find('/') != std::string::npos) return std::nullopt;
  std::string tmp = "/tmp";
  if (std::optional<std::string> t = absolute_env("TMPDIR")) tmp = *t;
  const std::string fallback = tmp + "/quorvel-" + user;
  if (ensure_private_dir(fallback)) return fallback;
  return std::nullopt;
}

bool is_marker_name(std::string_view name) {
  if (name.empty() || name[0] == '.' || name.size() > 200) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

void write_marker(std::string_view name, std::string_view content) {
  if (!is_marker_name(name)) return;
  std::optional<std::string> seen = seen_dir();
  if (!seen) return;
  const std::string path = *seen + "/" + std::string(name);
  const std::string temporary = *seen + "/" + temporary_name(name);
  UniqueFd fd = create_exclusive(temporary);
  if (!fd) return;
  const bool written = write_all(fd.get(), content);
  fd.reset();
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

void write_review_marker(std::string_view name, std::string_view text, bool partial) {
  write_marker(name, partial ? "partial:" + std::string(text) : std::string(text));
}

std::optional<std::string> read_fresh_marker(std::string_view name, uint64_t max_age_secs) {
  if (!is_marker_name(name)) return std::nullopt;
  std::optional<std::string> seen = seen_dir();
  if (!seen) return std::nullopt;
  const std::string path = *seen + "/" + std::string(name);
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return std::nullopt;
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  const auto now = std::chrono::system_clock::now();
  if (modified > now) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
  if (static_cast<uint64_t>(age) >= max_age_secs) return std::nullopt;
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
      if (bytes.size() > 65536) return std::string();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string();
    break;
  }
  if (!is_valid_utf8(bytes)) return std::string();
  return bytes;
}

std::optional<std::pair<std::string, bool>> read_review_marker(std::string_view name, uint64_t max_age_secs) {
  std::optional<std::string> text = read_fresh_marker(name, max_age_secs);
  if (!text) return std::nullopt;
  if (text->starts_with("partial:")) return std::make_pair(text->substr(8), true);
  return std::make_pair(std::move(*text), false);
}

}  // namespace quorvel
