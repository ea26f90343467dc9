#include "scoring/scored_state.h"

#include <utility>

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "util/release.h"

namespace quorvel {

namespace {

// A state with fewer fragments, candidates and core entries than this is
// freed on the calling thread alone, so that a small one wakes no worker.
constexpr size_t kParallelReleaseFragments = 4096;

bool large(const ScoredState& state) {
  return state.fragments.size() + state.scored.candidates.size() + state.core_set.size() +
             state.changed_line_mass.size() >=
         kParallelReleaseFragments;
}

// The parallel part of a large state's release; what is left of the
// fragments then goes quickly on the calling thread. Most of a state's small
// blocks are its fragments' texts, identifier lists and paths, each shared
// by the fragment lists that hold it: whichever list lets go last frees it.
// Both lists are freed right after, so their paths go too.
void drop_in_parallel(ScoredState& state) {
  try {
    // Isolated, so that a thread waiting here runs only this release.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke([&] { drop_fragments_in_parallel(state.fragments, state.scored.candidates); },
                           [&] { FragmentGraph dropped = std::move(state.scored.graph); });
    });
  } catch (...) {
    // What is left goes on the calling thread.
  }
}

}  // namespace

ScoredState::~ScoredState() {
  if (!large(*this)) return;
  // The ranked parts beside the other large ones (the core set and the line
  // masses hold an entry per changed fragment).
  try {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke([&] { drop_in_parallel(*this); },
                           [&] { release_in_parallel(core_set, changed_line_mass, file_classifications); });
    });
  } catch (...) {
    // What is left goes with the members.
  }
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
