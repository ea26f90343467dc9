#pragma once
// Freeing large containers side by side: a million-node hash map takes a
// good part of a second to free, and a run past its deadline should not
// spend seconds freeing one container after another.
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <utility>

namespace quorvel {

namespace release_detail {

// A task that frees `part` (moved out, so that its owner keeps an empty one).
template <class T>
auto release_task(T& part) {
  return [&part] { T dropped = std::move(part); };
}

template <class... Task>
void run_side_by_side(const Task&... tasks) {
  tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(tasks...); });
}

}  // namespace release_detail

// Empties each of `parts` (at least two), the frees running side by side;
// the caller waits for all of them. Isolated, so that a thread waiting here
// runs only these frees. A part whose task could not run is left as it was,
// for its owner to free.
template <class... T>
void release_in_parallel(T&... parts) {
  static_assert(sizeof...(T) >= 2);
  try {
    release_detail::run_side_by_side(release_detail::release_task(parts)...);
  } catch (...) {
  }
}

}  // namespace quorvel
