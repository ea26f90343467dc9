#include "util/thread_runtime.h"

#include <link.h>
#include <tbb/task_scheduler_observer.h>

#include <cstdint>
#include <cstdlib>
#include <exception>

#include "util/thread_owned.h"

namespace quorvel {
namespace {

thread_local bool t_runtime_ready = false;

// Whether the calling thread's block of the runtime's thread-locals is
// allocated, found without allocating it; true when the runtime has none.
struct RuntimeBlock {
  uintptr_t code;  // an address inside the runtime's library
  bool found = false;
  bool allocated = true;
  size_t bytes = 0;  // the block's size
};

int look_for_runtime(dl_phdr_info* info, size_t, void* data) {
  auto* block = static_cast<RuntimeBlock*>(data);
  for (size_t i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type != PT_LOAD || block->code < start || block->code - start >= segment.p_memsz) continue;
    block->found = true;
    block->allocated = info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr;
    for (size_t j = 0; j < info->dlpi_phnum; ++j) {
      if (info->dlpi_phdr[j].p_type == PT_TLS) block->bytes = info->dlpi_phdr[j].p_memsz;
    }
    return 1;
  }
  return 0;
}

class WorkerReadiness final : public tbb::task_scheduler_observer {
 public:
  WorkerReadiness() { observe(true); }
  void on_scheduler_entry(bool worker) override {
    if (worker) (void)thread_runtime_ready();
  }
};

}  // namespace

bool thread_runtime_ready() noexcept {
  if (t_runtime_ready) return true;
  int (*runtime_function)() noexcept = &std::uncaught_exceptions;
  RuntimeBlock block{reinterpret_cast<uintptr_t>(runtime_function)};
  dl_iterate_phdr(look_for_runtime, &block);
  if (!block.allocated) {
    // The C library takes the block from this thread's heap with a plain
    // malloc of its size: a block of that size freed just before, which the
    // thread's own cache keeps, is what it gets.
    void* room = std::malloc(block.bytes);
    if (room == nullptr) return false;
    std::free(room);
    (void)std::uncaught_exceptions();  // reads the block, which makes it
  }
  t_runtime_ready = true;
  return true;
}

void ready_workers_of_this_arena() {
  thread_local WorkerReadiness* readiness = nullptr;
  thread_owned(readiness);
}

}  // namespace quorvel
