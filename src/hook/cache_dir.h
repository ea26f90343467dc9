#pragma once
// The hook's per-user cache directory. The directory is private: created
// 0700, and used only when it is a directory (never a link) owned by the user
// and writable by nobody else, so that a directory someone else made under a
// shared temporary directory, or one that others could have written into, is
// refused (the hook then stays silent about it). Its files are made and read
// only through util/private_files.h: created 0600 with exclusive, no-follow
// opens, and no open ever follows a link planted where a file should be or
// waits on a FIFO.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::hook {

// The cache directory, created if needed: `QUORVEL_CACHE_DIR`, else
// `XDG_CACHE_HOME`, else `HOME`/.cache, joined with "quorvel"; when that
// base is missing or the directory is refused, `TMPDIR` (or /tmp) joined
// with "quorvel-" and `USER`. An empty or relative variable counts as unset.
// None when neither is usable. Resolved anew on every call.
std::optional<std::string> cache_dir();

}  // namespace quorvel::hook
