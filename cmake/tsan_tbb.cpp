// Linked into the ThreadSanitizer build only (cmake/ThreadSanitizer.cmake).
//
// The oneTBB library is not instrumented, so ThreadSanitizer cannot see the
// synchronisation inside its scheduler and would report every hand-over of
// work between threads as a race. Calls from instrumented code into the
// library are wrapped here (ld --wrap) and turned into what the library
// really guarantees, and nothing more:
//
//  - spawning, enqueueing or submitting a task happens before the task runs
//    or is cancelled, on whichever thread picks it up: the task goes to the
//    library inside a small forwarding task that acquires, on the thread that
//    runs it, what the spawning thread released;
//  - a task arena runs a delegated function after the call that hands it over,
//    and the call returns after the function has finished;
//  - a wait returns after the wait context's counter has dropped to zero: the
//    last decrement (an atomic in TBB's headers, which ThreadSanitizer sees)
//    is acquired when the wait returns;
//  - TBB's own recycling of small blocks (its tasks and tree nodes) is
//    replaced by the ordinary heap, so ThreadSanitizer tracks those blocks as
//    it tracks any other allocation, without inventing an order between the
//    threads that happen to reuse a block;
//  - the synchronisation TBB's headers announce to threading tools
//    (TBB_USE_PROFILING_TOOLS=2) becomes release and acquire;
//  - what the library's code does on its own threads is not checked (see
//    the end of this file).
//
// Everything an engine body does stays checked: two bodies that run at the
// same time are not ordered by anything here.
#include <cstddef>
#include <cstdint>
#include <new>

#include <oneapi/tbb/detail/_small_object_pool.h>
#include <oneapi/tbb/detail/_task.h>
#include <oneapi/tbb/detail/_utils.h>
#include <oneapi/tbb/profiling.h>
#include <oneapi/tbb/task_arena.h>

extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);

namespace d1 = tbb::detail::d1;
namespace r1 = tbb::detail::r1;

// The library's entry points (the __real_ side of each wrap). A misspelt name
// leaves its __real_ symbol undefined, so the link fails instead of a wrap
// silently not applying.
void real_spawn(d1::task&, d1::task_group_context&) __asm__(
    "__real__ZN3tbb6detail2r15spawnERNS0_2d14taskERNS2_18task_group_contextE");
void real_spawn_at(d1::task&, d1::task_group_context&, d1::slot_id) __asm__(
    "__real__ZN3tbb6detail2r15spawnERNS0_2d14taskERNS2_18task_group_contextEt");
void real_enqueue(d1::task&, d1::task_arena_base*) __asm__(
    "__real__ZN3tbb6detail2r17enqueueERNS0_2d14taskEPNS2_15task_arena_baseE");
void real_enqueue_in(d1::task&, d1::task_group_context&, d1::task_arena_base*) __asm__(
    "__real__ZN3tbb6detail2r17enqueueERNS0_2d14taskERNS2_18task_group_contextEPNS2_15task_arena_baseE");
void real_submit(d1::task&, d1::task_group_context&, r1::arena*, std::uintptr_t) __asm__(
    "__real__ZN3tbb6detail2r16submitERNS0_2d14taskERNS2_18task_group_contextEPNS1_5arenaEm");
void real_execute(d1::task_arena_base&, d1::delegate_base&) __asm__(
    "__real__ZN3tbb6detail2r17executeERNS0_2d115task_arena_baseERNS2_13delegate_baseE");
void real_execute_and_wait(d1::task&, d1::task_group_context&, d1::wait_context&, d1::task_group_context&) __asm__(
    "__real__ZN3tbb6detail2r116execute_and_waitERNS0_2d14taskERNS2_18task_group_contextERNS2_12wait_contextES6_");
void real_wait(d1::wait_context&, d1::task_group_context&) __asm__(
    "__real__ZN3tbb6detail2r14waitERNS0_2d112wait_contextERNS2_18task_group_contextE");
void real_call_itt_notify(int, void*) __asm__("__real__ZN3tbb6detail2r115call_itt_notifyEiPv");

namespace {

// Runs or cancels the task it carries, on the thread the library picks, after
// acquiring what the spawning thread released; it frees itself first, as any
// task may.
class alignas(d1::task) handed_over final : public d1::task {
 public:
  static d1::task& wrap(d1::task& inner) {
    auto* carrier = new handed_over(inner);
    __tsan_release(carrier);
    return *carrier;
  }

  d1::task* execute(d1::execution_data& ed) override { return take().execute(ed); }
  d1::task* cancel(d1::execution_data& ed) override { return take().cancel(ed); }

 private:
  explicit handed_over(d1::task& inner) : inner_(inner) {}

  d1::task& take() {
    __tsan_acquire(this);
    d1::task& inner = inner_;
    delete this;
    return inner;
  }

  d1::task& inner_;
};

// The same for a function a task arena runs, possibly on one of its workers,
// while the caller waits.
class delegated_over final : public d1::delegate_base {
 public:
  explicit delegated_over(d1::delegate_base& inner) : inner_(inner) {}

  bool operator()() const override {
    __tsan_acquire(const_cast<delegated_over*>(this));
    // Released on the way out, also when the function throws (the library
    // carries the exception back to the caller).
    struct finish {
      const delegated_over* self;
      ~finish() { __tsan_release(const_cast<delegated_over*>(self)); }
    } on_exit{this};
    return inner_();
  }

 private:
  d1::delegate_base& inner_;
};

// A wait returns once the context's counter is zero; the counter is one of
// the context's words, each of which the decrements' atomics released.
void acquire_wait_context(d1::wait_context& wait_ctx) {
  auto* bytes = reinterpret_cast<unsigned char*>(&wait_ctx);
  for (std::size_t offset = 0; offset < sizeof(d1::wait_context); offset += sizeof(std::uint64_t))
    __tsan_acquire(bytes + offset);
}

// Stands for the thread's small-object pool in the allocators' bookkeeping;
// the heap blocks handed out below never reach a real pool.
unsigned char heap_pool_tag;
d1::small_object_pool* heap_pool() { return reinterpret_cast<d1::small_object_pool*>(&heap_pool_tag); }

// TBB's pool hands out cache-aligned blocks; so does this.
constexpr std::align_val_t block_alignment{tbb::detail::max_nfs_size};

}  // namespace

// The wraps. Their names are the library symbols with __wrap_ in front.
void wrap_spawn(d1::task& t, d1::task_group_context& ctx) __asm__(
    "__wrap__ZN3tbb6detail2r15spawnERNS0_2d14taskERNS2_18task_group_contextE");
void wrap_spawn(d1::task& t, d1::task_group_context& ctx) { real_spawn(handed_over::wrap(t), ctx); }

void wrap_spawn_at(d1::task& t, d1::task_group_context& ctx, d1::slot_id id) __asm__(
    "__wrap__ZN3tbb6detail2r15spawnERNS0_2d14taskERNS2_18task_group_contextEt");
void wrap_spawn_at(d1::task& t, d1::task_group_context& ctx, d1::slot_id id) {
  real_spawn_at(handed_over::wrap(t), ctx, id);
}

void wrap_enqueue(d1::task& t, d1::task_arena_base* arena) __asm__(
    "__wrap__ZN3tbb6detail2r17enqueueERNS0_2d14taskEPNS2_15task_arena_baseE");
void wrap_enqueue(d1::task& t, d1::task_arena_base* arena) { real_enqueue(handed_over::wrap(t), arena); }

void wrap_enqueue_in(d1::task& t, d1::task_group_context& ctx, d1::task_arena_base* arena) __asm__(
    "__wrap__ZN3tbb6detail2r17enqueueERNS0_2d14taskERNS2_18task_group_contextEPNS2_15task_arena_baseE");
void wrap_enqueue_in(d1::task& t, d1::task_group_context& ctx, d1::task_arena_base* arena) {
  real_enqueue_in(handed_over::wrap(t), ctx, arena);
}

void wrap_submit(d1::task& t, d1::task_group_context& ctx, r1::arena* arena, std::uintptr_t critical) __asm__(
    "__wrap__ZN3tbb6detail2r16submitERNS0_2d14taskERNS2_18task_group_contextEPNS1_5arenaEm");
void wrap_submit(d1::task& t, d1::task_group_context& ctx, r1::arena* arena, std::uintptr_t critical) {
  real_submit(handed_over::wrap(t), ctx, arena, critical);
}

void wrap_execute(d1::task_arena_base& arena, d1::delegate_base& d) __asm__(
    "__wrap__ZN3tbb6detail2r17executeERNS0_2d115task_arena_baseERNS2_13delegate_baseE");
void wrap_execute(d1::task_arena_base& arena, d1::delegate_base& d) {
  delegated_over over(d);
  __tsan_release(&over);
  real_execute(arena, over);
  __tsan_acquire(&over);
}

// The task given here runs on the calling thread; only the wait is a join.
void wrap_execute_and_wait(d1::task& t, d1::task_group_context& t_ctx, d1::wait_context& wait_ctx,
                           d1::task_group_context& w_ctx) __asm__(
    "__wrap__ZN3tbb6detail2r116execute_and_waitERNS0_2d14taskERNS2_18task_group_contextERNS2_12wait_contextES6_");
void wrap_execute_and_wait(d1::task& t, d1::task_group_context& t_ctx, d1::wait_context& wait_ctx,
                           d1::task_group_context& w_ctx) {
  real_execute_and_wait(t, t_ctx, wait_ctx, w_ctx);
  acquire_wait_context(wait_ctx);
}

void wrap_wait(d1::wait_context& wait_ctx, d1::task_group_context& ctx) __asm__(
    "__wrap__ZN3tbb6detail2r14waitERNS0_2d112wait_contextERNS2_18task_group_contextE");
void wrap_wait(d1::wait_context& wait_ctx, d1::task_group_context& ctx) {
  real_wait(wait_ctx, ctx);
  acquire_wait_context(wait_ctx);
}

void wrap_call_itt_notify(int type, void* addr) __asm__("__wrap__ZN3tbb6detail2r115call_itt_notifyEiPv");
void wrap_call_itt_notify(int type, void* addr) {
  if (type == d1::releasing) __tsan_release(addr);
  if (type == d1::acquired) __tsan_acquire(addr);
  real_call_itt_notify(type, addr);
}

void* wrap_allocate(d1::small_object_pool*& pool, std::size_t n) __asm__(
    "__wrap__ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm");
void* wrap_allocate(d1::small_object_pool*& pool, std::size_t n) {
  pool = heap_pool();
  return ::operator new(n, block_alignment);
}

void* wrap_allocate_for(d1::small_object_pool*& pool, std::size_t n, const d1::execution_data&) __asm__(
    "__wrap__ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEmRKNS2_14execution_dataE");
void* wrap_allocate_for(d1::small_object_pool*& pool, std::size_t n, const d1::execution_data&) {
  pool = heap_pool();
  return ::operator new(n, block_alignment);
}

void wrap_deallocate(d1::small_object_pool&, void* block, std::size_t n) __asm__(
    "__wrap__ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvm");
void wrap_deallocate(d1::small_object_pool&, void* block, std::size_t n) {
  ::operator delete(block, n, block_alignment);
}

void wrap_deallocate_for(d1::small_object_pool&, void* block, std::size_t n, const d1::execution_data&) __asm__(
    "__wrap__ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvmRKNS2_14execution_dataE");
void wrap_deallocate_for(d1::small_object_pool&, void* block, std::size_t n, const d1::execution_data&) {
  ::operator delete(block, n, block_alignment);
}

// The library's own code also compares, copies and frees its own memory
// through the C and C++ runtimes, which ThreadSanitizer intercepts, under
// synchronisation it cannot see (one worker freeing a block another compared
// is reported otherwise). Those calls, made from inside the library, are not
// checked: this is the one suppression, and it covers no code of the engine.
// Exported, since the build hides symbols by default and the runtime looks
// the function up dynamically.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libtbb.so.12\n";
}
