#pragma once
// Opening a file of outside input (a work tree, an agent's transcript) for
// reading: the open never waits (a FIFO with no writer would hold it for
// ever) and never takes the file as the controlling terminal, and only a
// regular file is kept.
#include <sys/stat.h>

#include <string>

#include "util/unique_fd.h"

namespace quorvel {

// `path` (links followed) opened read-only and without blocking, with `st`
// as fstat gives it; invalid unless what was opened is a regular file, with
// errno set when it could not be opened or looked at and 0 when it is no
// regular file.
UniqueFd open_regular_file(const std::string& path, struct stat& st);

}  // namespace quorvel
