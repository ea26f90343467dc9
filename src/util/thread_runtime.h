#pragma once
// The C++ runtime's own per-thread state (what throwing an exception needs)
// lives in the thread-locals of its shared library, which the C library
// allocates on each thread's first throw and ends the process when it
// cannot. Each thread that runs the engine's work makes that state before
// the work, where running out of memory is still an error the caller can
// take.
namespace quorvel {

// Makes the calling thread's runtime state now if it is not made yet. False,
// without throwing (the thread must not throw then), when there is no memory
// for it.
bool thread_runtime_ready() noexcept;

// Starts the task scheduler's workers, each with its runtime state made, at
// the process's first ask; they stay for the process. Then makes the
// runtime state of each worker thread as it joins the calling thread's task
// arena (one started after all), for as long as the calling thread lives.
// Throws std::bad_alloc when that cannot be arranged.
void ready_workers_of_this_arena();

}  // namespace quorvel
