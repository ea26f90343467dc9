/*
 * Pairs the soft address-space limit with the size mapped now, read from procfs only once a finite
 * limit is known.
 */
#include "util/address_space.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel {

std::optional<AddressSpace> address_space() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  size_t pages = 0;
  // Stops at the first space, keeping the total page count: "5120 900" gives 5120, or 20971520
  // bytes with 4096-byte pages.
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pages = pages * 10 + static_cast<size_t>(buf[i] - '0');
  return AddressSpace{static_cast<size_t>(limit.rlim_cur), pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE))};
}

}  // namespace quorvel
