#pragma once
// The hook's per-user cache directory. The directory is private: created
// 0700, and used only when it is a directory (never a link) owned by the user
// and writable by nobody else, so that a directory someone else made under a
// shared temporary directory, or one that others could have written into, is
// refused (the hook then goes without its memory). Every directory above it
// must be trusted as the temporary directory is (the user's or root's, and
// writable by others only when sticky): another user who could rename it
// away would make the hook forget. A link on the way is followed only when
// it is the user's or root's: another user's link could aim the cache at
// any directory of the user's, a repository's work tree included. Each
// level is checked as it is reached, and a missing one is made only in a
// checked parent, never through a refused link. It is used only through the
// descriptor its check opened, never again by path: someone who may rename
// entries of a directory above it (the owner of a shared sticky directory)
// could otherwise swap it for a link after the check. Its files and its
// "seen" directory are made and read only through util/private_files.h,
// relative to that descriptor: directories checked as this one, files
// created 0600 with exclusive, no-follow opens, and no open ever follows a
// link planted where a file should be or waits on a FIFO.
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace quorvel::hook {

// The cache directory, created if needed: `QUORVEL_CACHE_DIR`, else
// `XDG_CACHE_HOME`, else `HOME`/.cache, joined with "quorvel"; when that
// base is missing or the directory is refused, `TMPDIR` (or /tmp) joined
// with "quorvel-" and `USER`. An empty or relative variable counts as unset.
// Opened once checked; invalid when neither is usable. Resolved anew on
// every call.
UniqueFd open_cache_dir();

// The path of the directory open_cache_dir() would open, for messages and
// tests; none when neither is usable.
std::optional<std::string> cache_dir();

}  // namespace quorvel::hook
