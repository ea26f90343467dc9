#pragma once
// Independent work over the items of one build, spread over the worker pool.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cstddef>

namespace quorvel {

// Runs f(i) for every i in [0, n) on the worker pool. Isolated, so that a
// thread waiting here never picks up unrelated outer work (another builder)
// in the middle of this one. f must only touch what item i owns.
template <class F>
void parallel_each(size_t n, F&& f) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) f(i);
    });
  });
}

}  // namespace quorvel
