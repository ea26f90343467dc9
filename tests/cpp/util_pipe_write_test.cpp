#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/pipe_write.h"

using namespace quorvel;

namespace {

struct PipeWriteCase {
  const char* name;
  bool reader_open;     // whether the pipe still has a reader
  bool pending_before;  // a SIGPIPE already pending (blocked) before the write
};

// Runs one case in a child process whose SIGPIPE has its default action, so
// that a signal the write let through ends the child. The child's exit code
// names the first check that failed (0: all held).
int run_case(const PipeWriteCase& c) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    if (c.pending_before) {
      pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
      ::raise(SIGPIPE);
    }
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(10);
    if (!c.reader_open) ::close(fds[0]);
    const char data[] = "request\n";
    const ssize_t n = write_without_sigpipe(fds[1], data, sizeof data - 1);
    const int err = errno;
    if (c.reader_open && n != static_cast<ssize_t>(sizeof data - 1)) ::_exit(11);
    if (!c.reader_open && (n != -1 || err != EPIPE)) ::_exit(12);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A signal that was pending before stays pending; none is left otherwise
    // (an unblocked one would already have ended the child).
    if ((sigismember(&pending, SIGPIPE) == 1) != c.pending_before) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

}  // namespace

TEST(PipeWrite, NeverRaisesSigpipeAndKeepsAPendingOne) {
  const PipeWriteCase cases[] = {
      {"reader open", true, false},
      {"reader gone", false, false},
      {"reader open, signal pending", true, true},
      {"reader gone, signal pending", false, true},
  };
  for (const PipeWriteCase& c : cases) EXPECT_EQ(run_case(c), 0) << c.name;
}
