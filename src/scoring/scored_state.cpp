#include "scoring/scored_state.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace quorvel {

namespace {

// A state with fewer fragments and candidates than this is freed on the
// calling thread alone, so that a small one wakes no worker.
constexpr size_t kParallelReleaseFragments = 4096;
// Fragments per task of the parallel release.
constexpr size_t kReleaseGrain = 512;

bool large(const ScoredState& state) {
  return state.fragments.size() + state.scored.candidates.size() >= kParallelReleaseFragments;
}

// Most of a state's small blocks are its fragments' texts and identifier
// lists, each shared by the fragment lists that hold it: whichever list lets
// go last frees it. The blocks a worker made lie in that worker's heap, and
// frees into one heap from several threads at once wait on each other: the
// fragments of each worker's making are freed by one task, the others in
// grains.
void drop_shared_parts(std::vector<Fragment>& fragments) {
  constexpr size_t kGroups = size_t{Fragment::kNoWorker} + 1;
  std::array<size_t, kGroups + 1> start{};
  for (const Fragment& f : fragments) ++start[f.worker + 1];
  for (size_t g = 0; g < kGroups; ++g) start[g + 1] += start[g];
  std::vector<uint32_t> order(fragments.size());
  {
    std::array<size_t, kGroups> next{};
    std::copy(start.begin(), start.end() - 1, next.begin());
    for (size_t i = 0; i < fragments.size(); ++i) order[next[fragments[i].worker]++] = static_cast<uint32_t>(i);
  }
  std::vector<std::pair<size_t, size_t>> tasks;  // ranges of `order`
  for (size_t g = 0; g < kGroups; ++g) {
    const size_t grain = g == Fragment::kNoWorker ? kReleaseGrain : start[g + 1] - start[g];
    for (size_t at = start[g]; at < start[g + 1]; at += grain) tasks.emplace_back(at, std::min(at + grain, start[g + 1]));
  }
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, tasks.size(), 1),
      [&](const tbb::blocked_range<size_t>& r) {
        for (size_t t = r.begin(); t != r.end(); ++t)
          for (size_t k = tasks[t].first; k != tasks[t].second; ++k) {
            Fragment& f = fragments[order[k]];
            f.identifiers.reset();
            f.content.reset();
            f.label.reset();
          }
      },
      tbb::simple_partitioner());
}

// The parallel part of a large state's release; what is left of the
// fragments then goes quickly on the calling thread.
void drop_in_parallel(ScoredState& state) {
  try {
    // Isolated, so that a thread waiting here runs only this release.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke([&] { drop_shared_parts(state.fragments); },
                           [&] { drop_shared_parts(state.scored.candidates); },
                           [&] { FragmentGraph dropped = std::move(state.scored.graph); });
    });
  } catch (...) {
    // What is left goes on the calling thread.
  }
}

}  // namespace

ScoredState::~ScoredState() {
  if (large(*this)) drop_in_parallel(*this);
}

void release_ranked_parts(ScoredState& state) {
  if (large(state)) drop_in_parallel(state);
  std::vector<Fragment>().swap(state.fragments);
  { ScorerOutcome dropped = std::exchange(state.scored, ScorerOutcome{}); }
  FragmentIdMap<Fragment>().swap(state.excerpts);
}

void release_ranked_parts_beside(ScoredState& state, const std::function<void()>& work) {
  if (!large(state)) {
    work();  // the state's parts go with it, on the calling thread
    return;
  }
  tbb::this_task_arena::isolate([&] {
    tbb::task_group frees;
    frees.run([&] {
      try {
        release_ranked_parts(state);
      } catch (...) {
        // Whatever it could not free goes with the state.
      }
    });
    try {
      work();
    } catch (...) {
      frees.wait();
      throw;
    }
    frees.wait();
  });
}

}  // namespace quorvel
