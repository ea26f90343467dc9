#pragma once
// Ignore checks: which repository-relative paths git's own ignore sources or
// the per-directory ".quorvel/ignore" files (gitignore syntax) exclude. Git
// does the matching: the ".quorvel/ignore" rules are rewritten relative to the
// root into one rule file, and `git check-ignore` evaluates the paths.
//
// The check is a disclosure guard and fails closed: whenever it cannot give
// a reliable answer, every path it was asked about counts as excluded.
//
// Also home of the git layer's temporary files.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvel {

// The directory for temporary files, with its links resolved: $TMPDIR when
// set and not empty, else "/tmp", when nobody else can swap what is made in
// it (absolute, and it and every directory above it owned by the user or
// root and writable by nobody else unless sticky). A relative one, or any
// entry that is not such a directory (an untrusted directory, another user's
// link, a file, a FIFO, a socket), gives way to the user's private
// "quorvel/tmp" below XDG_CACHE_HOME or HOME/.cache, made 0700 and checked as
// the caches are. An error when a set $TMPDIR leads to nothing, or when no
// directory is usable.
Result<std::string> temp_dir();

// A temporary file owned by this object and removed when it is destroyed.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A new file in temp_dir() holding exactly `contents`, named
// "quorvel-ignore-<pid>-<counter>-<nanoseconds>.tmp", created exclusively
// with mode 0600 (up to 8 names are tried); none on failure.
std::optional<TempFile> create_temp_file(std::string_view contents);

// A relative path that stays inside its start: not empty, no NUL, not
// absolute, and no ".." climbing above the start ("." components ignored).
bool is_contained_relative_path(std::string_view path);

// Input path -> true when one of git's own ignore sources (the repository's
// ignore files, its exclude file, the user's global excludes file) ignores
// it, false when a ".quorvel/ignore" rule ignores it or when the path could
// not be evaluated (the check failed, or the path is empty, absolute, climbs
// above the root, holds a NUL or is longer than kMaxCheckedPathBytes). Paths
// that nothing ignores are absent.
// With `skip_inherited`, a path that git's own rules ignore only because an
// ancestor directory is ignored by the same rule is left out, unless a
// ".quorvel/ignore" rule matches it: those rules are evaluated on their own,
// so that no rule of git's (a negation, an ignored directory) hides them.
// Never fails: a check that cannot be made yields every path with false
// (an answer shown to anyone uses check_ignored_paths instead, so that a
// failed check is said, not taken for a clean one).
std::map<std::string, bool> collect_ignored_paths(std::string_view root, const std::vector<std::string>& paths,
                                                  bool skip_inherited);

// The same, but a check that cannot be made (git missing, failing, timed
// out or cancelled; an ignore file that cannot be read; no room for the
// temporary files) is that error instead of the failure map, for callers
// that must tell "nothing is ignored" from "nothing could be said".
Result<std::map<std::string, bool>> check_ignored_paths(std::string_view root, const std::vector<std::string>& paths,
                                                        bool skip_inherited);

// What a check needs before it sees the paths, made once for one root: git's
// state (the root's repository, else a scratch one) and the ".quorvel/ignore"
// rules in a rule file (read when this is made). A caller can make it beside
// other work, such as listing the paths it will check.
class IgnoreCheck {
 public:
  IgnoreCheck();
  IgnoreCheck(IgnoreCheck&&) noexcept;
  IgnoreCheck& operator=(IgnoreCheck&&) noexcept;
  ~IgnoreCheck();

 private:
  struct State;
  std::unique_ptr<State> state_;
  friend Result<IgnoreCheck> prepare_ignore_check(std::string_view root);
  friend Result<std::map<std::string, bool>> check_ignored_paths(const IgnoreCheck& check,
                                                                 const std::vector<std::string>& paths,
                                                                 bool skip_inherited);
};
// Fails as check_ignored_paths does where it meets the same trouble.
Result<IgnoreCheck> prepare_ignore_check(std::string_view root);
// check_ignored_paths on a prepared check.
Result<std::map<std::string, bool>> check_ignored_paths(const IgnoreCheck& check, const std::vector<std::string>& paths,
                                                        bool skip_inherited);

// Every input path that any rule ignores (or that could not be evaluated);
// the check's error when it cannot be made, as check_ignored_paths.
Result<std::set<std::string>> ignored_path_set(std::string_view root, const std::vector<std::string>& paths);

// The longest path the check asks git about; a longer one (no file system
// takes it) counts as not evaluated.
inline constexpr size_t kMaxCheckedPathBytes = 4096;

// A path the check asks git about; it answers false for any other (see
// collect_ignored_paths): no rule withheld such a path, the check could not
// clear it.
bool is_checkable_path(std::string_view path);

// The largest ".quorvel/ignore" file the check reads; a larger one counts as
// unreadable.
inline constexpr uint64_t kMaxIgnoreFileBytes = 1u << 20;

// The most bytes of rules, rewritten relative to the root, that the check
// takes from all ".quorvel/ignore" files together; more fails the check.
inline constexpr size_t kMaxIgnoreRuleBytes = size_t{16} << 20;

}  // namespace quorvel
