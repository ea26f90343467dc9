#include "git/ignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>

#include "git/checks.h"
#include "git/diff_paths.h"
#include "git/exit_cleanup.h"
#include "git/git_error.h"
#include "git/git_text.h"
#include "git/ignore_internal.h"
#include "git/runner.h"
#include "git/work_tree_file.h"
#include "resource/env.h"
#include "resource/run_state.h"
#include "types/path_set.h"
#include "util/private_files.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {
namespace {

constexpr std::string_view kIgnoreSuffix = ".quorvel/ignore";
constexpr int kTempFileAttempts = 8;
constexpr int kScratchAttempts = 16;
// Paths of a pass of the check between two looks at the run.
constexpr size_t kPollPaths = kStopPeriods.items;

std::atomic<uint64_t> g_temp_file_counter{0};
std::atomic<uint64_t> g_scratch_counter{0};

// The sub-second part of the wall clock (0 before 1970).
uint64_t subsecond_nanos() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) return 0;
  return static_cast<uint64_t>(ns) % 1'000'000'000ull;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// A scratch repository that lends git a place for its state while a plain
// directory serves as the work tree; removed with its contents on every road.
class ScratchRepo {
 public:
  explicit ScratchRepo(std::string path) : path_(std::move(path)) {}
  ScratchRepo(ScratchRepo&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ScratchRepo(const ScratchRepo&) = delete;
  ScratchRepo& operator=(const ScratchRepo&) = delete;
  ScratchRepo& operator=(ScratchRepo&& o) noexcept {
    if (this != &o) {
      remove();
      path_ = std::move(o.path_);
      o.path_.clear();
    }
    return *this;
  }
  ~ScratchRepo() { remove(); }
  const std::string& path() const { return path_; }

 private:
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // never follows symbolic links
    untrack_path(path_);
  }
  std::string path_;
};

// A new private directory in temp_dir(), removed with its contents when the
// object goes.
Result<ScratchRepo> make_scratch_dir() {
  Result<std::string> temp = temp_dir();
  if (!temp) return temp.error();
  const std::string dir = std::move(*temp);
  const uint64_t nanos = subsecond_nanos();
  for (int attempt = 0; attempt < kScratchAttempts; ++attempt) {
    uint64_t n = g_scratch_counter.fetch_add(1);
    std::string path = join_path(dir, "quorvel-scratch-git-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(nanos) + "-" + std::to_string(n));
    if (make_tracked_path(path, TrackedKind::Directory, [&] { return ::mkdir(path.c_str(), 0700) == 0; }))
      return ScratchRepo(std::move(path));
  }
  return GitError::io("cannot make a scratch repository in " + dir).to_error();
}

Result<ScratchRepo> make_scratch_repo() {
  auto made = make_scratch_dir();
  if (!made) return made.error();
  std::optional<ScratchRepo> scratch(std::move(*made));
  const std::string dir = std::filesystem::path(scratch->path()).parent_path().string();
  // The environment cleaning of git_command keeps an inherited GIT_DIR from
  // redirecting the initialisation; no template is copied, so the scratch
  // repository has no exclude file of its own.
  GitCommand init = git_command(dir);
  init.arg("init").arg("-q").arg("--template=").arg(scratch->path());
  init.stdout_mode = ChildStream::Null;
  auto out = run_git_output(init, StartFailure::Io);
  if (!out) return out.error();  // the destructor removes the directory
  if (!out->success()) return git_failure_error(dir, init.args, utf8_lossy(out->stderr_data)).to_error();
  return std::move(*scratch);
}

// Pathspec environment switches would change how git reads the ":(glob)"
// listing and the query paths; these commands set their own.
GitCommand plain_pathspec_command(std::string_view root) {
  GitCommand cmd = git_command(root);
  drop_pathspec_switches(cmd);
  return cmd;
}

// A directory name written into a pattern must match itself only: glob
// characters and the backslash are escaped, and so is a leading '#' or '!'
// (a comment or a negation when the rule begins with the directory).
std::string escape_pattern_dir(std::string_view dir) {
  std::string out;
  out.reserve(dir.size());
  for (size_t i = 0; i < dir.size(); ++i) {
    char c = dir[i];
    if (c == '\\' || c == '*' || c == '?' || c == '[' || (i == 0 && (c == '#' || c == '!'))) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The rules of one ignore file whose directory is `dir` ("" for the root),
// rewritten relative to the repository root and appended to `rules` (one per
// line, no final line feed). False once `rules` would pass
// kMaxIgnoreRuleBytes: every rule repeats its directory, so a short file
// deep down would otherwise cost thousands of times its own bytes.
bool rewrite_rules(std::string_view dir, std::string_view text, std::string& rules) {
  const std::string escaped_dir = escape_pattern_dir(dir);
  for (std::string_view line : split_every(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_trailing_whitespace(line);  // leading white space is part of the pattern
    if (line.empty() || line.front() == '#') continue;
    bool negated = line.front() == '!';
    std::string_view body = negated ? line.substr(1) : line;
    std::string_view without_trailing = body;
    while (!without_trailing.empty() && without_trailing.back() == '/') without_trailing.remove_suffix(1);
    bool only_slashes = without_trailing.empty() && !body.empty();
    bool anchored = !only_slashes && (body.starts_with("/") || without_trailing.find('/') != std::string_view::npos);
    std::string rule;
    if (negated) rule.push_back('!');
    if (anchored) {
      std::string_view stripped = body;
      while (!stripped.empty() && stripped.front() == '/') stripped.remove_prefix(1);
      rule.push_back('/');
      if (!dir.empty()) rule.append(escaped_dir).push_back('/');
      rule.append(stripped);
    } else {
      if (!dir.empty()) rule.append(escaped_dir).append("/**/");
      rule.append(body);
    }
    if (rules.size() + 1 + rule.size() > kMaxIgnoreRuleBytes) return false;
    if (!rules.empty()) rules.push_back('\n');
    rules += rule;
  }
  return true;
}

// The text sent for a path: a leading ':' would read as pathspec magic, so
// such a path is sent as "./" + path (git echoes the text it was given).
std::string query_form(std::string_view path) {
  if (!path.empty() && path.front() == ':') return "./" + std::string(path);
  return std::string(path);
}

struct Match {
  std::string source;
  std::string text;  // source ":" line ":" pattern
};

// One `git check-ignore` over the query text; query form -> match of the
// paths that a (non-negated) rule ignores. An error when the check failed,
// or when git names a path it was not asked about (an answer that cannot be
// attributed would leave the asked path looking clear).
Result<std::unordered_map<std::string, Match>> run_check_ignore(std::string_view root,
                                                                const std::vector<std::string>& git_args,
                                                                const TempFile* rule_file, const std::string& query,
                                                                const std::set<std::string>& asked) {
  GitCommand cmd = plain_pathspec_command(root);
  if (rule_file) cmd.arg("-c").arg("core.excludesFile=" + rule_file->path());
  cmd.add_args(git_args);
  for (const char* a : {"check-ignore", "--no-index", "-v", "-z", "--stdin"}) cmd.arg(a);
  cmd.stdin_mode = ChildStream::Pipe;
  auto out = run_git_output(cmd, StartFailure::Io, std::string_view(query));
  if (!out) return out.error();
  if (out->stdout_over_cap) return git_output_cap_error(cmd.args, cmd.stdout_cap).to_error();
  auto code = out->exit_code();
  if (!code || (*code != 0 && *code != 1))
    return git_failure_error(root, cmd.args, utf8_lossy(out->stderr_data)).to_error();

  std::unordered_map<std::string, Match> matches;
  std::vector<std::string_view> fields = split_every(out->stdout_data, '\0');
  for (size_t i = 0; i + 4 <= fields.size(); i += 4) {
    std::string_view source = fields[i], line = fields[i + 1], pattern = fields[i + 2], path = fields[i + 3];
    if (path.empty()) continue;
    if (!asked.count(std::string(path)))
      return GitError::command_failed("git check-ignore failed: it answered for a path it was not asked about")
          .to_error();
    if (pattern.starts_with("!")) continue;
    Match m;
    m.source = std::string(source);
    m.text = std::string(source) + ":" + std::string(line) + ":" + std::string(pattern);
    matches[std::string(path)] = std::move(m);
  }
  return matches;
}

// The parent directory of a "/"-separated path; none at the top.
std::optional<std::string_view> parent_dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return path.substr(0, slash);
}

// Query paths joined with NUL, each once, and the set of them.
struct Query {
  std::string text;
  std::set<std::string> asked;
  void add(std::string q) {
    if (asked.count(q)) return;
    if (!text.empty()) text.push_back('\0');
    text += q;
    asked.insert(std::move(q));
  }
};

std::map<std::string, bool> failure_map(const std::vector<std::string>& paths) {
  std::map<std::string, bool> out;
  for (const std::string& p : paths) out.emplace(p, false);
  return out;
}

}  // namespace

bool is_contained_relative_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || path.front() == '/') return false;
  return stays_below_start(path);
}

// Contained, and no longer than a path the file system takes (git warns once
// per directory level of a longer one, so its answer would cost time
// quadratic in the path's length, and it reads no ignore file below that
// length).
bool is_checkable_path(std::string_view path) {
  return path.size() <= kMaxCheckedPathBytes && is_contained_relative_path(path);
}

namespace {

// The user's private temporary directory below the cache base.
Result<std::string> private_temp_dir(std::string_view refused) {
  std::optional<std::string> base = env_raw("XDG_CACHE_HOME");
  if (!base || !base->starts_with('/')) {
    base = env_raw("HOME");
    if (base && base->starts_with('/')) base = join_path(*base, ".cache");
  }
  const std::string why = "the temporary directory " + std::string(refused) +
                          " is not the user's alone, and there is no private one";
  if (!base || !base->starts_with('/')) return GitError::io(why).to_error();
  if (!open_private_dirs(*base, "quorvel/tmp")) return GitError::io(why).to_error();
  TrustedDir dir = trusted_dir_path(join_path(*base, "quorvel/tmp"));
  if (dir.path.empty()) return GitError::io(why).to_error();
  return std::move(dir.path);
}

}  // namespace

Result<std::string> temp_dir() {
  std::optional<std::string> env = env_raw("TMPDIR");
  const std::string dir = (env && !env->empty()) ? *env : std::string("/tmp");
  // A relative one would put the files wherever the process runs, perhaps
  // inside the repository under review.
  if (!dir.starts_with('/')) return private_temp_dir(dir);
  TrustedDir checked = trusted_dir_path(dir);
  if (!checked.path.empty()) return std::move(checked.path);
  // Only a name that leads to nothing is an error. Anything else there that
  // is no trusted directory gives way to the private one: another user's
  // link or directory, or any other kind of entry (a file, a FIFO, a
  // socket), which another user may have put at a name in a shared sticky
  // directory before the user made it.
  if (checked.error == ENOENT)
    return GitError::io("cannot use the temporary directory " + dir + ": " + os_error_text(checked.error)).to_error();
  return private_temp_dir(dir);
}

namespace {
void remove_temp_file(const std::string& path) {
  if (path.empty()) return;
  ::unlink(path.c_str());
  untrack_path(path);
}
}  // namespace

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    remove_temp_file(path_);
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { remove_temp_file(path_); }

std::optional<TempFile> create_temp_file(std::string_view contents) {
  Result<std::string> temp = temp_dir();
  if (!temp) return std::nullopt;
  const std::string dir = std::move(*temp);
  for (int attempt = 0; attempt < kTempFileAttempts; ++attempt) {
    uint64_t n = g_temp_file_counter.fetch_add(1);
    std::string path = join_path(dir, "quorvel-ignore-" + std::to_string(::getpid()) + "-" + std::to_string(n) +
                                          "-" + std::to_string(subsecond_nanos()) + ".tmp");
    int fd = -1;
    int err = 0;
    make_tracked_path(path, TrackedKind::File, [&] {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      err = errno;
      return fd >= 0;
    });
    if (fd < 0) {
      if (err == EEXIST) continue;
      return std::nullopt;
    }
    UniqueFd owned(fd);
    TempFile file(std::move(path));  // removes the file on every failure below
    std::string_view rest = contents;
    while (!rest.empty()) {
      ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::nullopt;
      rest.remove_prefix(static_cast<size_t>(w));
    }
    if (::close(owned.release()) != 0) return std::nullopt;
    return file;
  }
  return std::nullopt;
}

std::vector<std::string> scratch_git_args(const std::optional<std::string>& scratch, std::string_view root) {
  if (!scratch) return {};
  return {"--git-dir=" + join_path(*scratch, ".git"), "--work-tree=" + std::string(root)};
}

std::vector<std::string> ancestor_dirs(std::string_view path) {
  std::vector<std::string> out;
  size_t slash = path.rfind('/');
  while (slash != std::string_view::npos && slash > 0) {
    out.emplace_back(path.substr(0, slash));
    slash = path.rfind('/', slash - 1);
  }
  return out;
}

namespace {

// Which paths lie beyond a symbolic link of the work tree: a proper ancestor
// is a link (a directory the change replaced by one). Git refuses to be
// asked about them there, though they are deleted paths whose ignore status
// the change still needs. Each directory is looked at once; the answers kept
// are those of short directories and of the inputs' parents, so that deep
// paths cost no more memory than their own bytes.
class LinkedDirs {
 public:
  explicit LinkedDirs(std::string_view root) : root_(root) {}

  // The length of the shallowest proper ancestor of `path` that is a link
  // (3 for "a/b" of "a/b/c"); none when no ancestor is one.
  std::optional<size_t> link_in(std::string_view path) {
    auto parent = parent_dir(path);
    if (!parent) return std::nullopt;
    if (parent->size() <= kShortDir) return link_at_or_above(*parent);
    if (auto it = known_.find(*parent); it != known_.end()) return it->second;
    std::optional<size_t> found = walk_long(*parent);
    known_.emplace(std::string(*parent), found);
    return found;
  }

 private:
  static constexpr size_t kShortDir = 512;

  // The shallowest link among a short directory and its ancestors.
  std::optional<size_t> link_at_or_above(std::string_view dir) {
    if (auto it = known_.find(dir); it != known_.end()) return it->second;
    std::optional<size_t> found;
    if (auto parent = parent_dir(dir)) found = link_at_or_above(*parent);
    struct stat st;
    if (!found && ::lstat(join_path(root_, dir).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) found = dir.size();
    known_.emplace(std::string(dir), found);
    return found;
  }

  // A long directory: its short top through the answers kept, then one
  // level at a time through open directories (never a whole deep path per
  // level), until a level is a link, is missing or is no directory.
  std::optional<size_t> walk_long(std::string_view dir) {
    size_t top = dir.rfind('/', kShortDir);
    if (top != std::string_view::npos && top > 0) {
      if (auto found = link_at_or_above(dir.substr(0, top))) return found;
    } else {
      top = 0;
    }
    const std::string start = top ? join_path(root_, dir.substr(0, top)) : std::string(root_);
    UniqueFd at(::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (size_t begin = top ? top + 1 : 0; at && begin <= dir.size();) {
      size_t end = std::min(dir.find('/', begin), dir.size());
      const std::string level(dir.substr(begin, end - begin));
      begin = end + 1;
      if (level.empty()) continue;
      struct stat st;
      if (::fstatat(at.get(), level.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
      if (S_ISLNK(st.st_mode)) return end;
      if (!S_ISDIR(st.st_mode)) break;
      at = UniqueFd(::openat(at.get(), level.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return std::nullopt;
  }

  std::string_view root_;
  PathMap<std::optional<size_t>> known_;
};

// The repository's git directory, absolute: the scratch one of a plain
// directory, else git's answer for the root.
Result<std::string> absolute_git_dir(std::string_view root, const std::optional<ScratchRepo>& scratch,
                                     const std::vector<std::string>& git_args) {
  if (!git_args.empty() && scratch) return join_path(scratch->path(), ".git");
  auto dir = run_git(root, {"rev-parse", "--absolute-git-dir"});
  if (!dir) return dir.error();
  return std::string(trim_whitespace(*dir));
}

// The deepest directory made for the paths beyond a link.
constexpr size_t kMadeDirBytes = 1024;

// The most bytes of one ".gitignore" copied for the paths beyond a link.
constexpr uint64_t kMaxCopiedIgnoreFileBytes = uint64_t{16} << 20;

// Asks git's own ignore sources about paths beyond a link: in a scratch work
// tree that holds their directories and a copy of each ".gitignore" git would
// read for them (those of the real directories above the link; what lies
// beyond the link is not the deleted directory's), with the repository's git
// directory for its exclude file and configuration.
Result<std::unordered_map<std::string, Match>> check_beyond_links(std::string_view root, const std::string& git_dir,
                                                                  LinkedDirs& linked, const Query& query) {
  auto scratch = make_scratch_dir();
  if (!scratch) return scratch.error();
  const std::string tree = scratch->path();
  PathSet copied;  // directories whose ".gitignore" was looked at
  auto copy_ignore_file = [&](std::string_view dir) -> Result<void> {
    const std::string name = dir.empty() ? std::string(".gitignore") : join_path(dir, ".gitignore");
    const std::string from = join_path(root, name);
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};  // git follows no link here
    FileRead text = read_regular_file(from, kMaxCopiedIgnoreFileBytes);
    if (text.status == FileRead::Status::Absent) return {};
    if (text.status != FileRead::Status::Ok)
      return GitError::command_failed("cannot read the ignore file " + name).to_error();
    std::error_code ec;
    std::filesystem::create_directories(dir.empty() ? tree : join_path(tree, dir), ec);
    if (!write_new_private_file(AT_FDCWD, join_path(tree, name), text.bytes))
      return GitError::io("cannot copy the ignore file " + name + " to " + tree).to_error();
    return {};
  };
  if (auto done = copy_ignore_file(""); !done) return done.error();
  PathSet made;  // directories made in the tree
  // The query forms are the paths, or "./" and the path: either names the
  // same place below the tree.
  for (const std::string& p : query.asked) {
    const std::optional<size_t> link = linked.link_in(p);
    if (!link) continue;
    // Its directory is made so that a pattern for directories meets it; not
    // one deeper than kMadeDirBytes (git looks for an ignore file at every
    // level of every path, which through thousands of made levels costs
    // seconds): such a deleted directory meets no directory-only pattern.
    if (auto parent = parent_dir(p); parent && parent->size() <= kMadeDirBytes &&
                                     made.insert(std::string(*parent)).second) {
      std::error_code ec;
      std::filesystem::create_directories(join_path(tree, *parent), ec);
    }
    // The directories above the link, deepest first, until one was seen.
    for (auto dir = parent_dir(std::string_view(p).substr(0, *link)); dir; dir = parent_dir(*dir)) {
      if (!copied.insert(std::string(*dir)).second) break;
      if (auto done = copy_ignore_file(*dir); !done) return done.error();
    }
  }
  return run_check_ignore(tree, {"--git-dir=" + git_dir, "--work-tree=" + tree}, nullptr, query.text, query.asked);
}

}  // namespace

struct IgnoreCheck::State {
  std::string root;
  std::optional<ScratchRepo> scratch;
  std::vector<std::string> git_args;
  std::optional<TempFile> rule_file;
  std::string tree;
};

IgnoreCheck::IgnoreCheck() : state_(std::make_unique<State>()) {}
IgnoreCheck::IgnoreCheck(IgnoreCheck&&) noexcept = default;
IgnoreCheck& IgnoreCheck::operator=(IgnoreCheck&&) noexcept = default;
IgnoreCheck::~IgnoreCheck() = default;

Result<IgnoreCheck> prepare_ignore_check(std::string_view root) {
  IgnoreCheck check;
  IgnoreCheck::State& prepared = *check.state_;
  prepared.root = std::string(root);

  // Outside any repository a scratch repository holds git's state.
  Result<bool> repo = is_git_repository(root);
  if (!repo) return repo.error();
  if (!*repo) {
    auto made = make_scratch_repo();
    if (!made) return made.error();
    prepared.scratch.emplace(std::move(*made));
  }
  std::optional<std::string> scratch_path;
  if (prepared.scratch) scratch_path = prepared.scratch->path();
  prepared.git_args = scratch_git_args(scratch_path, root);

  // The ".quorvel/ignore" files, tracked or untracked but not ignored.
  GitCommand list = plain_pathspec_command(root);
  list.add_args(prepared.git_args);
  for (const char* a : {"ls-files", "-z", "--cached", "--others", "--exclude-standard", "--",
                        ":(glob)**/.quorvel/ignore"}) {
    list.arg(a);
  }
  std::vector<std::string> listed;
  auto out = run_git_output(list, StartFailure::NotInstalledMessage);
  if (!out) return out.error();
  if (out->stdout_over_cap) return git_output_cap_error(list.args, list.stdout_cap).to_error();
  if (out->success()) {
    for (std::string_view f : split_every(out->stdout_data, '\0')) {
      if (!f.empty()) listed.emplace_back(f);
    }
  } else {
    auto bare = run_git(root, {"rev-parse", "--is-bare-repository"});
    if (!bare) return bare.error();
    if (trim_whitespace(*bare) != "true")
      return git_failure_error(root, list.args, utf8_lossy(out->stderr_data)).to_error();
  }
  out->stdout_data = std::string();

  std::string rules;  // the rule file's text
  for (const std::string& entry : listed) {
    std::string rel = unquote_git_path(entry);
    if (!std::string_view(rel).ends_with(kIgnoreSuffix)) continue;
    std::string_view dir = std::string_view(rel).substr(0, rel.size() - kIgnoreSuffix.size());
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    FileRead text = read_regular_file(join_path(root, rel), kMaxIgnoreFileBytes);
    if (text.status != FileRead::Status::Ok || !is_valid_utf8(text.bytes))
      return GitError::command_failed("cannot read the ignore file " + rel +
                                      (text.status == FileRead::Status::Ok ? ": it is not UTF-8 text"
                                       : text.status == FileRead::Status::TooLarge
                                           ? ": it holds more than " + std::to_string(kMaxIgnoreFileBytes) + " bytes"
                                           : text.error.empty() ? std::string(": not a regular file")
                                                                : ": " + text.error))
          .to_error();
    if (!rewrite_rules(dir, text.bytes, rules))
      return GitError::command_failed("cannot use the ignore files: their rules, rewritten relative to the root, "
                                      "hold more than " + std::to_string(kMaxIgnoreRuleBytes) + " bytes")
          .to_error();
  }
  listed = {};

  // The ".quorvel/ignore" rules go to a rule file, evaluated on their own in
  // a scratch repository whose work tree holds nothing but the directories
  // among the inputs, so that no rule of git's own (a negation, an ignored
  // directory) can hide theirs.
  if (!rules.empty()) {
    prepared.rule_file = create_temp_file(rules);
    rules = std::string();
    if (!prepared.rule_file) {
      // An unusable temporary directory is said as every road says it.
      Result<std::string> temp = temp_dir();
      if (!temp) return temp.error();
      return GitError::io("cannot write the ignore rules to a file in " + *temp).to_error();
    }
    if (!prepared.scratch) {
      auto made = make_scratch_repo();
      if (!made) return made.error();
      prepared.scratch.emplace(std::move(*made));
    }
    prepared.tree = join_path(prepared.scratch->path(), "tree");
    if (::mkdir(prepared.tree.c_str(), 0700) != 0 && errno != EEXIST)
      return GitError::os(errno).to_error();
  }
  return check;
}

Result<std::map<std::string, bool>> check_ignored_paths(std::string_view root, const std::vector<std::string>& paths,
                                                        bool skip_inherited) {
  if (paths.empty()) return std::map<std::string, bool>();
  Result<IgnoreCheck> check = prepare_ignore_check(root);
  if (!check) return check.error();
  return check_ignored_paths(*check, paths, skip_inherited);
}

Result<std::map<std::string, bool>> check_ignored_paths(const IgnoreCheck& check, const std::vector<std::string>& paths,
                                                        bool skip_inherited) {
  if (paths.empty()) return std::map<std::string, bool>();
  const IgnoreCheck::State& prepared = *check.state_;
  const std::string_view root = prepared.root;
  const std::vector<std::string>& git_args = prepared.git_args;
  const std::optional<TempFile>& rule_file = prepared.rule_file;
  const std::string& tree = prepared.tree;

  // Git's own sources: the inputs and the parent of each (a path that git
  // ignores only because its directory is ignored reports its directory's
  // rule, and so does its parent). Parents alone keep the query within twice
  // the bytes of the inputs, however deep they lie.
  // Paths beyond a link of the work tree are asked apart.
  // Making the queries of a million paths takes seconds: each pass looks at
  // the run every few thousand paths, and before each git command, with the
  // deadline and cancel a git command's wait would use, so a stopped run
  // ends the check with the error git's start would give.
  const WaitContext wait = capture_wait_context();
  auto stopped_at = [&](size_t i) { return step_due(i, kPollPaths) && !wait.check(); };
  auto stop_error = [&] { return wait.check().error(); };
  LinkedDirs linked(root);
  Query own_query, linked_query;
  auto add = [&](std::string_view p) { (linked.link_in(p) ? linked_query : own_query).add(query_form(p)); };
  for (size_t i = 0; i < paths.size(); ++i) {
    if (stopped_at(i)) return stop_error();
    if (is_checkable_path(paths[i])) add(paths[i]);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    if (stopped_at(i)) return stop_error();
    if (!is_checkable_path(paths[i])) continue;
    if (auto parent = parent_dir(paths[i])) add(*parent);
  }
  if (stopped_at(0)) return stop_error();
  std::unordered_map<std::string, Match> own;
  if (!own_query.asked.empty()) {
    auto checked = run_check_ignore(root, git_args, nullptr, own_query.text, own_query.asked);
    if (!checked) return checked.error();
    own = std::move(*checked);
  }
  own_query = Query{};
  if (!linked_query.asked.empty()) {
    if (stopped_at(0)) return stop_error();
    auto git_dir = absolute_git_dir(root, prepared.scratch, git_args);
    if (!git_dir) return git_dir.error();
    auto checked = check_beyond_links(root, *git_dir, linked, linked_query);
    if (!checked) return checked.error();
    own.merge(*checked);
  }

  std::unordered_map<std::string, Match> with_rules;
  if (rule_file) {
    Query rules_query;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (stopped_at(i)) return stop_error();
      const std::string& p = paths[i];
      if (!is_checkable_path(p)) continue;
      rules_query.add(query_form(p));
      struct stat st;
      if (::lstat(join_path(root, p).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::error_code ec;
        std::filesystem::create_directories(join_path(tree, p), ec);
      }
    }
    if (!rules_query.asked.empty()) {
      if (stopped_at(0)) return stop_error();
      auto checked = run_check_ignore(tree, scratch_git_args(prepared.scratch->path(), tree), &*rule_file,
                                      rules_query.text, rules_query.asked);
      if (!checked) return checked.error();
      with_rules = std::move(*checked);
    }
  }

  std::map<std::string, bool> result;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (stopped_at(i)) return stop_error();
    const std::string& p = paths[i];
    // Paths git cannot be asked about (it would reject the whole query, or
    // take ages) count as excluded.
    if (!is_checkable_path(p)) {
      result[p] = false;
      continue;
    }
    std::string q = query_form(p);
    if (auto it = own.find(q); it != own.end()) {
      bool inherited = false;
      if (skip_inherited) {
        if (auto parent = parent_dir(p)) {
          auto anc = own.find(query_form(*parent));
          inherited = anc != own.end() && anc->second.text == it->second.text;
        }
      }
      if (!inherited) {
        result[p] = true;
        continue;
      }
    }
    // A ".quorvel/ignore" rule always excludes.
    if (auto it = with_rules.find(q); it != with_rules.end() && it->second.source == rule_file->path())
      result[p] = false;
  }
  return result;
}

std::map<std::string, bool> collect_ignored_paths(std::string_view root, const std::vector<std::string>& paths,
                                                  bool skip_inherited) {
  auto checked = check_ignored_paths(root, paths, skip_inherited);
  if (checked) return std::move(*checked);
  return failure_map(paths);
}

Result<std::set<std::string>> ignored_path_set(std::string_view root, const std::vector<std::string>& paths) {
  auto checked = check_ignored_paths(root, paths, false);
  if (!checked) return checked.error();
  std::set<std::string> out;
  for (auto& [path, from_git] : *checked) out.insert(path);
  return out;
}

}  // namespace quorvel
