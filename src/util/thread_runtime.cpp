#include "util/thread_runtime.h"

#include <link.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "util/address_space.h"
#include "util/once_flag.h"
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

// The share of the room left under an address-space limit that the
// workers' stacks may take when they start at once: under a tighter limit
// they start on demand, as the calls need them, rather than taking the
// calls' room up front.
constexpr size_t kWorkerStacksShareOfRoom = 8;

// How long the first call waits for the scheduler's workers to start: a
// bound for a host that keeps some of them busy or limits their number, not
// a time the start is expected to take (a few milliseconds).
constexpr std::chrono::seconds kWorkersStartWait{2};

// Starts every worker thread of the task scheduler, and makes each one's
// runtime state, once for the process. The scheduler starts its workers on
// demand, and a worker that cannot start the next one ends the process (a
// failed pthread_create is an exception on a thread that has no handler for
// it): started all at once, before the calls' memory grows, none is started
// later under memory pressure. Under an address-space limit that their
// stacks would take much of, they are left to start on demand. The arena is never destroyed, so the
// scheduler keeps its workers between calls rather than ending them when no
// thread uses it and starting them again. Throws std::bad_alloc when the
// arena or a worker cannot be made here (the next call tries again).
void start_workers() {
  const size_t workers = static_cast<size_t>(std::max(
      0, std::min<int>(tbb::this_task_arena::max_concurrency(),
                       static_cast<int>(tbb::global_control::active_value(
                           tbb::global_control::max_allowed_parallelism))) - 1));
  if (const std::optional<AddressSpace> space = address_space()) {
    const size_t room = space->limit > space->mapped ? space->limit - space->mapped : 0;
    const size_t stacks = workers * tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    if (stacks > room / kWorkerStacksShareOfRoom) return;
  }
  // An arena whose initialization failed waits for that initialization
  // forever when asked again: each attempt has an arena of its own, and a
  // failed one is dropped.
  auto made = std::make_unique<tbb::task_arena>();
  made->initialize();
  tbb::task_arena& arena = *made.release();
  const int threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(1, arena.max_concurrency())),
                                                        workers + 1));
  const auto give_up = std::chrono::steady_clock::now() + kWorkersStartWait;
  std::atomic<int> arrived{0};
  try {
    arena.execute([&] {
      // Each part holds its thread until every part has one, so that each
      // runs on a thread of its own.
      tbb::parallel_for(
          0, threads, 1,
          [&](int) {
            (void)thread_runtime_ready();
            arrived.fetch_add(1, std::memory_order_acq_rel);
            while (arrived.load(std::memory_order_acquire) < threads && std::chrono::steady_clock::now() < give_up) {
              std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
          },
          tbb::static_partitioner());
    });
  } catch (const std::runtime_error&) {
    // The scheduler could not make a thread on this one: the memory for it
    // ran out.
    throw std::bad_alloc();
  }
}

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
  static OnceFlag started;
  started.call(start_workers);
  thread_local WorkerReadiness* readiness = nullptr;
  thread_owned(readiness);
}

}  // namespace quorvel
