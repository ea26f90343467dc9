// Git work of the impact analysis started early on the worker pool: its
// answer is the work's own whoever runs it, a pool with no free worker runs
// it on the taking thread, a work never taken does not start, and what a
// work throws reaches its taker.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <tbb/task_arena.h>

#include "impact/early_work.h"

namespace quorvel {
namespace {

TEST(ImpactEarlyWork, AnswersComeBackByWorkOnAnyPool) {
  for (int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      EarlyWorks<int> works;
      std::vector<EarlyWork<int>*> started;
      for (int i = 0; i < 20; ++i) started.push_back(&works.start([i] { return i * i; }));
      // Taken in reverse: each answer is its own work's.
      for (int i = 19; i >= 0; --i) EXPECT_EQ(started[i]->take(), i * i) << threads << " threads";
    });
  }
}

TEST(ImpactEarlyWork, WithoutAFreeWorkerTheTakerRunsIt) {
  tbb::task_arena arena(1);
  arena.execute([&] {
    EarlyWorks<std::thread::id> works;
    EarlyWork<std::thread::id>& w = works.start([] { return std::this_thread::get_id(); });
    EXPECT_EQ(w.take(), std::this_thread::get_id());
  });
}

TEST(ImpactEarlyWork, WorkNeverTakenDoesNotStartAndWhatItThrowsReachesTheTaker) {
  std::atomic<int> runs{0};
  tbb::task_arena arena(1);
  arena.execute([&] {
    EarlyWorks<int> works;
    works.start([&] { return ++runs; });
    EarlyWork<int>& failing = works.start([]() -> int { throw std::runtime_error("no answer"); });
    EXPECT_THROW(failing.take(), std::runtime_error);
  });
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace quorvel
