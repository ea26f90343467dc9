#pragma once
// Forced into every C++ file of the ThreadSanitizer build (scripts/tsan).
//
// The oneTBB library is not instrumented, so ThreadSanitizer cannot see the
// synchronisation inside its scheduler and would report every hand-over of
// work between threads as a race. TBB's headers announce those hand-overs
// themselves (to threading tools) when TBB_USE_PROFILING_TOOLS is 2:
// "releasing" a task before it is spawned, "releasing" and "acquired" on the
// nodes that join finished work and on the context a caller waits on;
// cmake/tsan_tbb.cpp turns them into ThreadSanitizer's release and acquire.
// The one hand-over the headers do not announce is a thread picking up a
// spawned task: the macro below acquires the task at the start of every range
// task's execute(), the first thing parallel_for and parallel_reduce tasks do.
// Only hand-overs that TBB really synchronises become edges, so a race
// between two bodies that run at the same time is still reported.
#include <oneapi/tbb/detail/_task.h>

extern "C" void __tsan_acquire(void* addr);

// Used only inside task members, where `this` is the task being run.
#define is_same_affinity(ed) \
  (__tsan_acquire(static_cast<::tbb::detail::d1::task*>(this)), ::tbb::detail::d1::is_same_affinity(ed))
