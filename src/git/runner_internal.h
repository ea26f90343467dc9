#pragma once
// The test seams of git/runner.h: functions that its source file defines for
// its own use, declared here for the tests and benchmarks that check them.
#include "git/runner.h"

namespace quorvel {

// The output cap that `git_command` gives the commands prepared on this
// thread; a test lowers it to show the failure without writing 256 MiB.
size_t thread_git_output_cap();

// Writes all of `bytes` to a child's stdin and closes it whether or not the
// write succeeded; retries interrupted writes; a broken pipe is an Io error
// (never a SIGPIPE). A thread body for callers that stream a long input while
// wait_with_deadline runs on another thread.
Result<void> git_stdin_writer(UniqueFd stdin_pipe, std::string bytes);

}  // namespace quorvel
