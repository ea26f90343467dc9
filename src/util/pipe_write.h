#pragma once
// Writing to a pipe whose reader may have gone away without ending the host
// process.
#include <sys/types.h>

#include <cstddef>

namespace quorvel {

// write(2) with SIGPIPE blocked on the calling thread, so that writing to a
// closed pipe fails with EPIPE instead of raising the signal; a SIGPIPE the
// write caused is consumed, one that was already pending stays pending.
// Interrupted writes are retried. Returns what write(2) returns, with errno
// as write(2) left it.
ssize_t write_without_sigpipe(int fd, const char* data, size_t len);

}  // namespace quorvel
