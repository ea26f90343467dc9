/*
 * Opens first and tests the type on the open descriptor, so the answer concerns the very file
 * returned.
 */
#include "util/regular_file.h"

#include <fcntl.h>

#include <cerrno>

namespace quorvel {

UniqueFd open_regular_file(const std::string& path, struct stat& st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd || ::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    errno = 0;
    return {};
  }
  return fd;
}

}  // namespace quorvel
