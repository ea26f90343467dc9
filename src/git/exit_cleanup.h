#pragma once
// What the git layer makes that must not outlive the process: the process
// groups of its live git children, and its temporary files and directories
// (rule and query files, scratch repositories, temporary indexes).
//
// The host may exit while threads it abandoned are still inside calls (a
// daemon thread waiting on a git child that reads a FIFO waits until its
// timeout, which the exit does not wait for). At the C library's exit, which
// the host reaches after finalizing, every tracked process group is killed
// and every tracked path removed; from then on no child starts and no
// tracked path is made.
#include <sys/types.h>

#include <functional>
#include <string>

namespace quorvel {

// Tracks a started child's process group. False when the process is already
// exiting: the caller kills the child at once.
bool track_child(pid_t pid);

// waitpid(pid, WNOHANG) for a tracked child, which stops tracking it once it
// is reaped, atomically with the exit's kills (a reaped id may be reused and
// must never be signalled). Returns waitpid's result (errno set on -1).
pid_t reap_tracked_child(pid_t pid, int* status);

enum class TrackedKind : unsigned char { File, Directory };

// Runs `make` (which creates `path`, returning whether it did) unless the
// process is exiting, and tracks the path when it was made; the exit cannot
// interleave with it. False when exiting or when `make` failed.
bool make_tracked_path(const std::string& path, TrackedKind kind, const std::function<bool()>& make);

// Tracks a path that another program (git) will create, unless exiting.
bool track_path(const std::string& path, TrackedKind kind);

// Stops tracking a path (its owner removed it, or handed it on).
void untrack_path(const std::string& path);

// The exit step itself, run once (by the C library's exit; callable by tests
// in a child process).
void clean_up_for_exit();

}  // namespace quorvel
