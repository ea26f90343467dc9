#pragma once
// The calling thread's slot in the task arena it runs in, as a byte: the
// stages that make many blocks in parallel record it, so that freeing them
// later can keep the blocks of one thread's making together.
#include <tbb/task_arena.h>

#include <cstdint>

namespace quorvel {

// The slot, or `none` outside an arena or past the byte's range.
inline uint8_t worker_slot(uint8_t none) {
  const int slot = tbb::this_task_arena::current_thread_index();
  return slot >= 0 && slot < none ? static_cast<uint8_t>(slot) : none;
}

}  // namespace quorvel
