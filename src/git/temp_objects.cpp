/*
 * Makes private object directories, lists the live ones process-wide, and sets the environment of
 * git commands so that they write to or read from them. create() asks git for the repository's
 * object directory, makes the temporary one and returns it in a shared pointer; the constructor
 * lists it, and the destructor unlists it before deleting the tree. write_into() prepares a
 * command that writes, while read_temp_objects() scans the list for directories serving a
 * command's work tree. A mutex guards the list, and an atomic count lets commands skip the lock.
 */
#include "git/temp_objects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "git/exit_cleanup.h"
#include "git/git_error.h"
#include "git/ignore.h"
#include "git/runner.h"
#include "git/temp_objects_internal.h"

namespace quorvel {
namespace {

// The live directories. Never destroyed: threads the host abandoned may
// still prepare commands while the process exits.
struct Registry {
  std::mutex mutex;
  std::vector<const TempObjectDir*> live;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// How many directories live: commands skip the registry while there are
// none, which is nearly always.
std::atomic<size_t> g_live{0};

// A bare prefix is not enough: under "/a/b", "/a/b/c" passes but "/a/bc" fails, as the byte after
// the prefix is no slash. An empty top, as left by a failed canonical_or_empty(), matches nothing.
bool lies_under(std::string_view dir, std::string_view top) {
  if (top.empty() || !dir.starts_with(top)) return false;
  return dir.size() == top.size() || top.back() == '/' || dir[top.size()] == '/';
}

std::string canonical_or_empty(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
  return ec ? std::string() : canonical.string();
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // never follows symbolic links
  untrack_path(path);
}

}  // namespace

std::string alternate_entry(std::string_view path) {
  if (path.find(':') == std::string_view::npos && !path.starts_with('"') && !path.starts_with('#'))
    return std::string(path);
  static constexpr char kOctal[] = "01234567";
  std::string out = "\"";
  for (char ch : path) {
    // Unsigned, so that bytes from 0x80 up are not negative and pass through unescaped instead of
    // counting as below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      // Three octal digits every time, so a digit that follows cannot join the escape: 0x1f
      // becomes \037, 0x7f becomes \177.
      out += '\\';
      out += kOctal[(c >> 6) & 7];
      out += kOctal[(c >> 3) & 7];
      out += kOctal[c & 7];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

TempObjectDir::TempObjectDir(std::string path, std::string repository_objects, std::string work_tree,
                             std::string canonical_work_tree)
    : path_(std::move(path)),
      objects_(path_ + "/objects"),
      repository_objects_(std::move(repository_objects)),
      work_tree_(std::move(work_tree)),
      canonical_work_tree_(std::move(canonical_work_tree)) {
  // Listed last, with every field set, because other threads can read the object once the lock is
  // released.
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live.push_back(this);
  g_live.fetch_add(1);
}

TempObjectDir::~TempObjectDir() {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Waits for a running scan in read_temp_objects(), which dereferences these pointers under the
    // same lock.
    std::erase(r.live, this);
    g_live.fetch_sub(1);
  }
  remove_tree(path_);
}

Result<std::shared_ptr<const TempObjectDir>> TempObjectDir::create(std::string_view dir) {
  auto where = run_git(dir, {"rev-parse", "--path-format=absolute", "--git-path", "objects"});
  if (!where) return where.error();
  std::string repository_objects = std::move(*where);
  if (repository_objects.ends_with('\n')) repository_objects.pop_back();
  if (!repository_objects.starts_with('/'))
    return GitError::io("git named no object directory for " + std::string(dir)).to_error();

  Result<std::string> temp = temp_dir();
  if (!temp) return temp.error();
  // A trusted directory: the one made below it keeps its path, so git can be
  // given it.
  std::string base = std::move(*temp);
  if (base.back() != '/') base += '/';
  // mkdtemp fills in the name in place, before the path is recorded for the
  // exit's cleanup.
  std::string path = base + "quorvel-objects-XXXXXX";
  int err = 0;
  if (!make_tracked_path(path, TrackedKind::Directory, [&] {
        const bool made = ::mkdtemp(path.data()) != nullptr;
        err = errno;
        return made;
      })) {
    // A failed mkdtemp sets errno, so 0 means the callback never ran.
    if (err == 0) return GitError::io("the process is exiting").to_error();
    return GitError::io("cannot make a private directory in " + base + ": " + os_error_text(err)).to_error();
  }
  if (::mkdir((path + "/objects").c_str(), 0700) != 0) {
    err = errno;
    // No TempObjectDir owns the path yet, so no destructor would remove it.
    remove_tree(path);
    return GitError::io("cannot make a private directory in " + base + ": " + os_error_text(err)).to_error();
  }
  std::string work_tree(dir);
  std::string canonical = canonical_or_empty(work_tree);
  return std::shared_ptr<const TempObjectDir>(
      new TempObjectDir(std::move(path), std::move(repository_objects), std::move(work_tree), std::move(canonical)));
}

bool TempObjectDir::serves(std::string_view dir, std::string_view canonical_dir) const {
  return lies_under(dir, work_tree_) || (!canonical_dir.empty() && lies_under(canonical_dir, canonical_work_tree_));
}

void TempObjectDir::write_into(GitCommand& cmd) const {
  cmd.set_env("GIT_OBJECT_DIRECTORY", objects_);
  cmd.set_env("GIT_ALTERNATE_OBJECT_DIRECTORIES", alternate_entry(repository_objects_));
  // Git refuses every ref update in a quarantine.
  cmd.set_env("GIT_QUARANTINE_PATH", objects_);
  // A split index would write its shared part into the git directory.
  cmd.config.emplace_back("core.splitIndex=false");
}

void read_temp_objects(GitCommand& cmd) {
  if (g_live.load() == 0) return;
  // Resolved before the lock is taken, so that file system access does not hold up other threads.
  const std::string canonical = canonical_or_empty(cmd.dir);
  std::string value;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const TempObjectDir* d : r.live) {
      if (!d->serves(cmd.dir, canonical)) continue;
      // Entries are joined with ':', which is why alternate_entry() quotes a path that contains
      // one.
      if (!value.empty()) value += ':';
      value += alternate_entry(d->objects());
    }
  }
  if (!value.empty()) cmd.set_env("GIT_ALTERNATE_OBJECT_DIRECTORIES", std::move(value));
}

}  // namespace quorvel
