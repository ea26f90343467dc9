#include "scoring/scored_state.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

namespace quorvel {

namespace {

// A state with fewer fragments and candidates than this is freed on the
// calling thread alone, so that a small one wakes no worker.
constexpr size_t kParallelReleaseFragments = 4096;
// Fragments per task of the parallel release.
constexpr size_t kReleaseGrain = 512;

// Most of a state's small blocks are its fragments' texts and identifier
// sets, each shared by the fragment lists that hold it: whichever list lets
// go last frees it.
void drop_shared_parts(std::vector<Fragment>& fragments) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, fragments.size(), kReleaseGrain),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i != r.end(); ++i) {
                        Fragment& f = fragments[i];
                        f.identifiers.reset();
                        f.content.reset();
                        f.label.reset();
                      }
                    });
}

}  // namespace

ScoredState::~ScoredState() {
  if (fragments.size() + scored.candidates.size() < kParallelReleaseFragments) return;
  try {
    // Isolated, so that a thread waiting here runs only this release.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke([&] { drop_shared_parts(fragments); }, [&] { drop_shared_parts(scored.candidates); },
                           [&] { FragmentGraph dropped = std::move(scored.graph); });
    });
  } catch (...) {
    // What is left goes with the members, on this thread.
  }
}

}  // namespace quorvel
