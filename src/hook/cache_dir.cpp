#include "hook/cache_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include "hook/cache_dir_internal.h"
#include "resource/env.h"
#include "util/private_files.h"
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

// Set by tests only.
CacheCheckedHook g_checked_hook = nullptr;

}  // namespace

void set_cache_checked_hook(CacheCheckedHook hook) { g_checked_hook = hook; }

// Creates the directory (and missing parents) with mode 0700, checks that it
// is a directory owned by the user and not group- or world-writable below
// trusted parents, and proves it writable with a probe file that is created
// and removed again. The open directory; invalid when any step fails.
static UniqueFd open_writable_dir(const std::string& dir) {
  UniqueFd fd = open_private_dir_path(dir);
  if (!fd) return {};
  const std::string probe = ".probe-" + std::to_string(::getpid());
  if (!create_private_file(fd.get(), probe) || ::unlinkat(fd.get(), probe.c_str(), 0) != 0) return {};
  if (g_checked_hook) g_checked_hook(dir);
  return fd;
}

// The first usable candidate, opened, and its path.
static UniqueFd resolve_cache_dir(std::string& path) {
  std::optional<std::string> base = absolute_env("QUORVEL_CACHE_DIR");
  if (!base) base = absolute_env("XDG_CACHE_HOME");
  if (!base) {
    if (std::optional<std::string> home = absolute_env("HOME")) base = join(*home, ".cache");
  }
  if (base) {
    path = join(*base, "quorvel");
    if (UniqueFd fd = open_writable_dir(path)) return fd;
  }
  std::optional<std::string> user = env_raw("USER");
  if (user && !is_valid_utf8(*user)) user.reset();
  path = join(absolute_env("TMPDIR").value_or("/tmp"), "quorvel-" + user.value_or(""));
  return open_writable_dir(path);
}

UniqueFd open_cache_dir() {
  std::string path;
  return resolve_cache_dir(path);
}

std::optional<std::string> cache_dir() {
  std::string path;
  if (!resolve_cache_dir(path)) return std::nullopt;
  return path;
}

}  // namespace quorvel::hook
