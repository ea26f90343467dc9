#pragma once
// The per-user caches' only ways to reach their directories and files. A
// cache may lie below a directory that other users share, so a directory of
// the cache is used only when it is private: created 0700, never a link,
// owned by the user and writable by nobody else (a directory someone else
// made or could write into is refused, and the caller then works without
// its cache); and only below directories that are trusted, reached through
// no link but the user's or root's, so that nobody else can rename it away,
// put another in its place or aim the path elsewhere. Files are created
// 0600 with exclusive, no-follow opens, and read or appended to without
// following a link or waiting on a FIFO, only when they are regular files
// of the user's own (and, for reading, no bigger than the caller's bound).
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace quorvel {

// A regular file owned by the effective user.
bool is_own_regular_file(const struct stat& st);

// A directory (not a link) whose entries nobody else can swap: owned by the
// effective user or by root, and writable by no one else unless the sticky
// bit keeps others from renaming or removing what is not theirs.
bool is_trusted_dir(const struct stat& st);

// How a directory that will be handed to another program by path stands.
struct TrustedDir {
  std::string path;  // with its links resolved; empty unless trusted
  int error = 0;     // why it could not be resolved; 0 when it was
};

// `dir` with its links resolved, kept (`path` set) only when it is absolute
// and every directory on the way to it, itself included, is trusted, and
// every link on the way is the user's or root's (another user's link, even
// in a sticky directory, could lead anywhere): then nobody else can put a
// link or another directory in the way of a path below it later. Each
// component is checked as it is reached, before anything is looked up
// through it. A path that does not resolve to a directory gets the system's
// error (ENOTDIR for another kind of file); a relative or untrusted one
// gets neither.
TrustedDir trusted_dir_path(const std::string& dir);

// The directory `name` (one path component) below the open directory `at`,
// opened without following a link and kept only when it is private; when
// `create` is set a missing one is made first (0700). Invalid when missing,
// refused or unopenable.
UniqueFd open_private_dir(int at, const std::string& name, bool create);

// `base` (made with its missing parents, 0700 each, each one only in a
// checked parent; a link in it is followed, for the caller named it, when it
// is the user's or root's), kept only when `trusted_dir_path` keeps it, then
// each '/'-separated level of `levels` below it, made 0700 when missing and
// opened only when private. The open last level (`base` itself when
// `levels` is empty); invalid when any level is refused or cannot be made.
UniqueFd open_private_dirs(const std::string& base, std::string_view levels);

// The directory `dir` (an absolute path) as the first private level below
// its parent, then `levels` below it: `open_private_dirs` of the parent and
// `dir`'s last name joined with `levels`. Invalid for "/" or a relative path.
UniqueFd open_private_dir_path(const std::string& dir, std::string_view levels = {});

// Creates the file `name` below `at` anew (0600, exclusive, never through a
// link; a stale file of that name is removed first). `at` may be AT_FDCWD
// with a whole path as `name`.
UniqueFd create_private_file(int at, const std::string& name);

// Writes all of `bytes`, retrying short writes.
bool write_all(int fd, std::string_view bytes);

// `create_private_file` of `name` below `at` holding `bytes`. False on any
// failure; a partly written file may remain.
bool write_new_private_file(int at, const std::string& name, std::string_view bytes);

// Appends `bytes` with one write to the regular file `name` below `at`,
// created 0600 when missing; never through a link, never to another user's
// file.
bool append_private_file(int at, const std::string& name, std::string_view bytes);

// The file `name` below `at` (AT_FDCWD with a whole path works too), opened
// for reading without following a link and without blocking, with `st` as
// fstat gives it; invalid unless it is a regular file of the user's own
// holding at most `max_bytes` bytes.
UniqueFd open_private_file(int at, const std::string& name, uint64_t max_bytes, struct stat& st);

// The whole content of the file `name` below `at` (AT_FDCWD with a whole
// path works too), opened without following a link and without blocking;
// none unless it is a regular file of the user's own holding at most
// `max_bytes` bytes. No more than `max_bytes` + 1 bytes are ever read, so a
// file that grows meanwhile is refused too.
std::optional<std::string> read_private_file(int at, const std::string& name, uint64_t max_bytes);

}  // namespace quorvel
