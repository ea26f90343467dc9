#include "git/range.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "git/checks.h"
#include "git/diff.h"
#include "git/exit_cleanup.h"
#include "git/git_error.h"
#include "git/git_text.h"
#include "git/range_internal.h"
#include "git/runner.h"
#include "git/temp_objects.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

const LazyRegex kRangeSplit(R"(^\s*(\S+?)(\.\.\.?)(\S*?)\s*$)");
const LazyRegex kDurationComponent(
    R"((?i)^(\d{1,9})\s*(weeks?|w|days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s))");
const LazyRegex kDurationShape(
    R"((?i)^\d+(\.\d+)?\s*(weeks?|w|days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s))"
    R"((\s*\d+(\.\d+)?\s*(weeks?|w|days?|d|hours?|hrs?|h|minutes?|mins?|m|seconds?|secs?|s))*$)");

struct UnitRow {
  std::initializer_list<std::string_view> names;
  uint64_t seconds;
};
const UnitRow kUnits[] = {
    {{"w", "week", "weeks"}, 604800},
    {{"d", "day", "days"}, 86400},
    {{"h", "hr", "hrs", "hour", "hours"}, 3600},
    {{"m", "min", "mins", "minute", "minutes"}, 60},
    {{"s", "sec", "secs", "second", "seconds"}, 1},
};

std::optional<uint64_t> unit_seconds(std::string_view unit) {
  std::string lower = to_lower_ascii(unit);
  for (const UnitRow& row : kUnits)
    for (std::string_view name : row.names)
      if (lower == name) return row.seconds;
  return std::nullopt;
}

// An error that an optional question may read as "no": git ran and said no.
// Everything else (timeout, cancellation, missing git, I/O) must surface.
template <class T>
Result<std::optional<T>> answer_or_error(Result<T> r) {
  if (r) return std::optional<T>(std::move(*r));
  if (is_git_answer_failure(r.error())) return std::optional<T>();
  return std::move(r).error();
}

constexpr std::string_view kStagedPrefix =
    "cannot analyse the staged changes: the index cannot be written as a tree (unmerged entries? resolve them and "
    "stage the result) \xE2\x80\x94 ";

// The largest index copied for the staged changes. A real index of a
// million files is about 100 MB; a sparse file claiming terabytes would
// otherwise fill the disk.
constexpr uint64_t kMaxIndexBytes = uint64_t{1} << 30;

// Owns the temporary index path once it is reserved; removes the file and
// its ".lock" companion on every way out.
class TempIndex {
 public:
  explicit TempIndex(std::string path) : path_(std::move(path)) {}
  ~TempIndex() {
    if (!owned_) return;
    for (const std::string& p : {path_, path_ + ".lock"}) {
      ::unlink(p.c_str());
      untrack_path(p);
    }
  }
  TempIndex(const TempIndex&) = delete;
  TempIndex& operator=(const TempIndex&) = delete;
  const std::string& path() const { return path_; }
  // Takes the path over (and its lock, which git makes while it writes the
  // index); false when the process is exiting.
  bool own() {
    owned_ = true;
    return track_path(path_, TrackedKind::File) && track_path(path_ + ".lock", TrackedKind::File);
  }

 private:
  std::string path_;
  bool owned_ = false;
};

Result<void> io_error(int err) { return GitError::io(os_error_text(err)).to_error(); }

// Copies the index into a file created exclusively, owner-only. The index
// is outside input: only a regular file is read (a FIFO would block, a link
// to a device would never end), never more than the size it had when it was
// opened, and the run's deadline and cancellation are looked at between
// chunks.
Result<void> copy_index(const std::string& from, TempIndex& to) {
  const WaitContext bound = capture_wait_context();
  UniqueFd src(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!src && errno == ELOOP) return GitError::io("the index is not a regular file: " + from).to_error();
  if (!src) return io_error(errno);
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return io_error(errno);
  if (!S_ISREG(st.st_mode)) return GitError::io("the index is not a regular file: " + from).to_error();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > kMaxIndexBytes)
    return GitError::io("the index is larger than " + std::to_string(kMaxIndexBytes) + " bytes: " + from).to_error();
  int fd = -1;
  int err = 0;
  make_tracked_path(to.path(), TrackedKind::File, [&] {
    fd = ::open(to.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    err = errno;
    return fd >= 0;
  });
  if (fd < 0) return err ? io_error(err) : GitError::io("the process is exiting").to_error();
  UniqueFd dst(fd);
  if (!to.own()) return GitError::io("the process is exiting").to_error();
  std::vector<char> buf(65536);  // on the heap: the frame stays small
  uint64_t copied = 0;
  for (;;) {
    if (auto live = bound.check(); !live) return live.error();
    // Up to the size plus one byte: a byte past the size means the file is
    // still growing.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - copied + 1));
    ssize_t n = ::read(src.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) break;
    if (copied + static_cast<uint64_t>(n) > size)
      return GitError::io("the index grew while it was copied: " + from).to_error();
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(dst.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return io_error(errno);
      }
      done += w;
    }
    copied += static_cast<uint64_t>(n);
  }
  // The copy keeps the index's time stamps: git trusts an entry's stat data
  // only when the file is older than the index, so a fresh time stamp would
  // hide a same-size edit made in the second the index was written.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(dst.get(), times) != 0) return io_error(errno);
  if (::close(dst.release()) != 0) return io_error(errno);
  return ok_result();
}

// Reserves a temporary index path that git itself will create: neither the
// path nor its lock may exist yet.
Result<void> reserve_absent(TempIndex& temp) {
  struct stat st;
  for (const std::string& p : {temp.path(), temp.path() + ".lock"}) {
    if (::lstat(p.c_str(), &st) == 0) return io_error(EEXIST);
    if (errno != ENOENT) return io_error(errno);
  }
  if (!temp.own()) return GitError::io("the process is exiting").to_error();
  return ok_result();
}

Result<TreeRange> tree_range_checked(std::string_view left, std::string_view right, std::string_view dir) {
  auto base_commit = verify_commit_checked(dir, left);
  if (!base_commit) return base_commit.error();
  return TreeRange{std::string(left), std::string(right), std::move(*base_commit), nullptr};
}

Result<ResolvedRange> resolve_window(std::string_view dir, std::string_view t, std::optional<uint64_t> total) {
  ResolvedRange out;
  // A revision of that name wins over the window.
  if (validate_revision(t)) {
    auto named = run_git(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(t) + "^{commit}"});
    auto answer = answer_or_error(std::move(named));
    if (!answer) return answer.error();
    if (*answer) {
      out.spec = std::string(t);
      return out;
    }
  }
  if (!total) return GitError::invalid_duration(std::string(t)).to_error();
  auto newest = answer_or_error(
      run_git(dir, {"rev-list", "-1", "--before=" + std::to_string(*total) + " seconds ago", "HEAD", "--"}));
  if (!newest) return newest.error();
  std::string_view id = *newest ? trim_whitespace(**newest) : std::string_view();
  if (!id.empty()) {
    out.spec = std::string(id);
  } else {
    auto empty_tree = empty_tree_id_checked(dir);
    if (!empty_tree) return empty_tree.error();
    out.spec = std::move(*empty_tree);  // no commit that old: the whole history is in the window
  }
  out.from_window = true;
  return out;
}

Result<ResolvedRange> resolve_revision_range(std::string_view dir, std::string_view t) {
  ResolvedRange out;
  out.spec = std::string(t);
  auto split = split_diff_range(t);
  if (!split) return out;
  const std::string& left = split->left;
  const std::string& right = split->right;
  if (right.size() >= 7 && is_hex_text(right) && validate_revision(right)) {
    auto type = answer_or_error(run_git(dir, {"cat-file", "-t", right}));
    if (!type) return type.error();
    if (*type && trim_whitespace(**type) == "tree") {
      auto tree_range = tree_range_checked(left, right, dir);
      if (!tree_range) return tree_range.error();
      out.tree_range = std::move(*tree_range);
      return out;
    }
  }
  auto left_commit = verify_commit_checked(dir, left);
  if (!left_commit) return left_commit.error();
  auto right_commit = verify_commit_checked(dir, right);
  if (!right_commit) return right_commit.error();
  if (!*left_commit || !*right_commit) return out;
  auto base = answer_or_error(run_git(dir, {"merge-base", **left_commit, **right_commit}));
  if (!base) return base.error();
  if (*base) out.spec = std::string(trim_whitespace(**base)) + ".." + **right_commit;
  return out;
}

}  // namespace

std::optional<SplitRange> split_diff_range(std::string_view text) {
  auto m = kRangeSplit->find(text);
  if (!m) return std::nullopt;
  SplitRange split{std::string(trim_whitespace(m->group(text, 1))), std::string(trim_whitespace(m->group(text, 3)))};
  if (split.right.empty()) split.right = "HEAD";
  return split;
}

RangeSides range_sides(std::string_view text) {
  RangeSides sides;
  auto m = kRangeSplit->find(text);
  if (!m) return sides;
  std::string_view base = trim_whitespace(m->group(text, 1));
  std::string_view head = trim_whitespace(m->group(text, 3));
  if (!base.empty()) sides.base = std::string(base);
  if (!head.empty()) sides.head = std::string(head);
  return sides;
}

std::optional<uint64_t> parse_window_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t total = 0;
  std::string_view rest = text;
  for (;;) {
    auto m = kDurationComponent->find(rest);
    if (!m) return std::nullopt;
    std::string_view digits = m->group(rest, 1);
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;  // non-ASCII digits
    auto unit = unit_seconds(m->group(rest, 2));
    if (!unit) return std::nullopt;
    uint64_t add = 0;
    if (__builtin_mul_overflow(number, *unit, &add) || __builtin_add_overflow(total, add, &total)) return std::nullopt;
    rest = trim_leading_whitespace(rest.substr(m->end()));
    if (rest.empty()) return total;
  }
}

bool is_window_shaped(std::string_view text) { return kDurationShape->is_match(text); }

bool names_staged_changes(std::string_view range) {
  std::string_view t = trim_whitespace(range);
  return t == "staged" || t == "--cached";
}

Result<ResolvedRange> resolve_range(std::string_view dir, std::optional<std::string_view> range) {
  if (!range) return ResolvedRange{};
  std::string_view t = trim_whitespace(*range);
  if (auto ok = refuse_message_search(t); !ok) return ok.error();
  if (names_staged_changes(t)) {
    auto staged = staged_tree(dir, {});
    if (!staged) {
      const GitError* g = staged.error().payload_as<GitError>();
      if (g && g->kind() == GitError::Kind::CommandFailed)
        return GitError::command_failed(std::string(kStagedPrefix) + g->text()).to_error();
      return staged.error();
    }
    ResolvedRange out;
    out.spec = staged->base + ".." + staged->tree;
    out.tree_range = std::move(*staged);
    return out;
  }
  std::optional<uint64_t> window = parse_window_seconds(t);
  if (window || (!t.empty() && is_window_shaped(t))) return resolve_window(dir, t, window);
  return resolve_revision_range(dir, t);
}

Result<std::string> resolve_diff_range_text(std::string_view root_dir, std::string_view diff_range) {
  auto is_repo = is_git_repository(root_dir);
  if (!is_repo) return is_repo.error();
  if (!*is_repo) return GitError::not_a_repo(root_dir).to_error();
  std::optional<std::string_view> range;
  if (!diff_range.empty()) range = diff_range;
  auto resolved = resolve_range(root_dir, range);
  if (!resolved) return resolved.error();
  if (resolved->from_window) return resolved->spec.value_or(std::string());
  if (range && !names_staged_changes(diff_range)) {
    // What the diff would reject is rejected here too, so that the host
    // never passes on a range that reads as an option.
    if (auto ok = validate_range_syntax(diff_range); !ok) return ok.error();
  }
  return std::string(diff_range);
}

TreeRange tree_range_of(std::string_view left, std::string_view right, std::string_view dir) {
  return TreeRange{std::string(left), std::string(right), verify_commit(dir, left), nullptr};
}

// run_git with GIT_INDEX_FILE set to `index_path`, writing objects into
// `objects`; any start failure is Io.
static Result<std::string> run_git_with_index(std::string_view dir, std::string_view index_path,
                                       const std::vector<std::string>& args, const TempObjectDir& objects) {
  GitCommand cmd = git_command(dir);
  cmd.set_env("GIT_INDEX_FILE", std::string(index_path));
  objects.write_into(cmd);
  cmd.add_args(args);
  return run_git_command(cmd, StartFailure::Io);
}

Result<TreeRange> staged_tree(std::string_view dir, const std::vector<PreparationCommand>& preparation) {
  auto git_path = run_git(dir, {"rev-parse", "--git-path", "index"});
  if (!git_path) return git_path.error();
  std::string index_path(trim_whitespace(*git_path));
  if (!index_path.starts_with('/')) index_path = join_root(dir, index_path);

  // The tree, the blobs that preparation stages and the temporary index all
  // go to a private directory: the repository is only read.
  auto objects = TempObjectDir::create(dir);
  if (!objects) return objects.error();
  TempIndex temp((*objects)->index_path());

  auto head = verify_commit_checked(dir, "HEAD");
  if (!head) return head.error();

  struct stat st;
  if (::lstat(index_path.c_str(), &st) == 0) {
    if (auto copied = copy_index(index_path, temp); !copied) return copied.error();
  } else if (errno == ENOENT) {
    // No index yet: git reads the missing temporary index as empty.
    if (auto reserved = reserve_absent(temp); !reserved) return reserved.error();
  } else {
    return io_error(errno).error();
  }

  for (const PreparationCommand& prep : preparation) {
    auto r = run_git_with_index(prep.dir, temp.path(), prep.args, **objects);
    if (!r) return r.error();
  }
  auto tree = run_git_with_index(dir, temp.path(), {"write-tree"}, **objects);
  if (!tree) return tree.error();

  TreeRange out;
  out.tree = std::string(trim_whitespace(*tree));
  out.objects = std::move(*objects);
  out.base_commit = std::move(*head);
  if (out.base_commit) {
    out.base = *out.base_commit;
  } else {
    auto empty_tree = empty_tree_id_checked(dir);
    if (!empty_tree) return empty_tree.error();
    out.base = std::move(*empty_tree);
  }
  return out;
}

uint64_t rev_list_count(const std::optional<SplitRange>& pair, std::string_view dir) {
  if (!pair || !validate_revision(pair->left) || !validate_revision(pair->right)) return 0;
  auto out = run_git(dir, {"rev-list", "--count", "--end-of-options", pair->left + ".." + pair->right, "--"});
  if (!out) return 0;
  std::string_view digits = trim_whitespace(*out);
  uint64_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return count;
}

}  // namespace quorvel
