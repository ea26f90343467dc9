#include "parsers/ts_alloc.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "parsers/ts_alloc_internal.h"
#include "util/thread_owned.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quorvel {
namespace {

// Precedes every block handed to tree-sitter. 32 bytes keep the block at
// malloc's 16-byte alignment.
struct alignas(16) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  // Null outside any arena scope. Once the block is freed on another thread
  // than its arena's, the link of the arena's list of such blocks instead.
  ParseArena* arena;
  size_t size;  // bytes requested
};
static_assert(sizeof(BlockHeader) == 32);
static_assert(alignof(std::max_align_t) <= alignof(BlockHeader));

// The calling thread's arena scope. Trivially destructible, so it stays
// readable while the thread's other thread-locals (its parsers) are destroyed.
struct ThreadScope {
  ParseArena* arena = nullptr;
  size_t limit = kNoMemoryLimit;  // live bytes the arena may reach
  // What all arenas may reach (none: no bound), and whether the scope's
  // parse goes on alone past the in-flight bound.
  SharedParseRoom* room = nullptr;
  bool alone = false;
  // Trees this thread reads (open `TreeReadScope`s): an outer file's while
  // it parses an embedded block.
  size_t trees_reading = 0;
  uint64_t thread_id = 0;                // 0 until `this_thread_id` numbers the thread
  // The one arena of the thread that keeps freed blocks between parses (the
  // last one a scope ended in), retained; see `keep_idle_cache`.
  ParseArena* idle_arena = nullptr;
};
thread_local ThreadScope tls_scope;

// The calling thread's scope, looked up once: the compiler would otherwise
// ask the dynamic linker for the thread-local's address again at every use
// of one of its fields, several times per allocation.
ThreadScope& thread_scope() noexcept {
  ThreadScope* scope = &tls_scope;
  asm("" : "+r"(scope));
  return *scope;
}

// A number per thread, never reused within the process (unlike a
// thread-local address, which a later thread may get again).
std::atomic<uint64_t> next_thread_id{1};
uint64_t thread_id_of(ThreadScope& scope) noexcept {
  if (scope.thread_id == 0) scope.thread_id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return scope.thread_id;
}

// The blocks of all arenas, live and kept for reuse, as taken from the C
// library (headers, the room of their size classes and the C library's own
// size word included: some 1.7 times the bytes requested for a parse's
// small blocks). Each arena adds its changes once they reach kReportStep, so
// that threads allocating side by side do not contend for this counter on
// every block.
std::atomic<int64_t> all_live{0};
constexpr int64_t kReportStep = int64_t{256} << 10;

// The parses in flight (scopes open with an in-flight limit) and the
// allocations of theirs that wait for room.
struct InFlight {
  struct Waiter {
    size_t trees_reading;  // the trees its own thread reads
  };
  std::mutex mutex;
  std::condition_variable room_freed;
  size_t parses = 0;
  std::map<uint64_t, Waiter> waiting;  // by ticket, oldest first
  uint64_t next_ticket = 1;
};

// What the parses in flight reserved under the fail limit as they were
// admitted and have not yet taken (`ParseArenaScope`): room that no other
// parse may take from them.
std::atomic<int64_t> reserved_unused{0};

// Trees handed out by parses and not yet deleted.
std::atomic<size_t> trees_alive{0};
// Trees read now (open `TreeReadScope`s, all threads).
std::atomic<size_t> trees_read{0};

// How long a parse that would go on alone past the in-flight bound waits for
// the trees that other threads read (each deleted once its file's fragments
// are read, which on a large nested file takes a second or more) while none
// is deleted and nothing is given back.
constexpr std::chrono::milliseconds kStallBeforeAlone{3000};

InFlight& in_flight() {
  // Never destroyed: threads may still parse while the process exits.
  static InFlight* const state = new InFlight();
  return *state;
}

// Allocations waiting for room, read without the lock by those that give
// memory back.
std::atomic<size_t> waiting_allocations{0};

void wake_waiting_allocations() noexcept {
  if (waiting_allocations.load(std::memory_order_relaxed) != 0) in_flight().room_freed.notify_all();
}

BlockHeader* header_of(const void* block) {
  return const_cast<BlockHeader*>(static_cast<const BlockHeader*>(block) - 1);
}

// Small blocks of an arena come in size classes of 16 bytes up to
// kSmallBlockMax: a block of class c has room for (c + 1) * 16 bytes whatever
// its requested size, so its class follows from the size in its header and a
// freed one can serve any later request of its class. Tree-sitter's subtrees,
// stack nodes and short child arrays are nearly all below 128 bytes.
constexpr size_t kClassStep = 16;
constexpr size_t kSmallBlockMax = 256;
constexpr size_t kSmallClasses = kSmallBlockMax / kClassStep;
// Bytes of freed small blocks (headers included) that an arena keeps for
// reuse: during a parse in the arena, and between parses. What is kept
// between parses is memory that the rest of the thread's work cannot use,
// so it is kept small.
constexpr size_t kParseCachedBytes = size_t{4} << 20;
constexpr size_t kIdleCachedBytes = size_t{1} << 20;
// Freeing this much of a parse's memory at once (an arena's end, a tree's
// delete) asks the C library to give its free memory back.
constexpr int64_t kTrimAfterBytes = int64_t{64} << 20;
// A parse in flight that ends this far below the most it took (what it
// freed on the way stays in its thread's heap) asks for it back too.
constexpr int64_t kTrimAfterParseBytes = int64_t{16} << 20;

bool is_small(size_t size) { return size <= kSmallBlockMax; }
// For a size of 1 to kSmallBlockMax.
size_t class_of(size_t size) { return (size - 1) / kClassStep; }
size_t class_room(size_t size) { return (class_of(size) + 1) * kClassStep; }
// The bytes to ask the C library for, header included, for a block of
// `size` in an arena.
size_t arena_block_bytes(size_t size) { return (is_small(size) ? class_room(size) : size) + sizeof(BlockHeader); }

// What the C library takes for a block it handed out: the block's usable
// room and the size word in front of it (16 bytes more than asked for, for
// a small block of an arena).
size_t taken_bytes(BlockHeader* block) { return malloc_usable_size(block) + sizeof(size_t); }

// What the C library will take for a block of `bytes`, before it exists:
// the size word added and rounded up to its 16-byte chunks. An allocation
// is checked against the limits by this.
size_t expected_taken_bytes(size_t bytes) {
  constexpr size_t kChunk = 16;
  const size_t chunk = bytes > SIZE_MAX - sizeof(size_t) - kChunk ? SIZE_MAX : (bytes + sizeof(size_t) + kChunk - 1) & ~(kChunk - 1);
  return std::max(chunk, 2 * kChunk);
}

// Under AddressSanitizer a block kept for reuse is poisoned like a freed one,
// so a use after free is still reported.
void mark_kept(BlockHeader* block, bool kept) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  if (kept) {
    ASAN_POISON_MEMORY_REGION(block + 1, class_room(block->size));
  } else {
    ASAN_UNPOISON_MEMORY_REGION(block + 1, class_room(block->size));
  }
#else
  (void)block;
  (void)kept;
#endif
}

}  // namespace

// An arena's list of live blocks is only ever changed by the thread that
// made the arena (its parser's thread, which does all the arena's
// allocating), so that tree-sitter's many small allocations and frees take no
// lock and no atomic read-modify-write. A block freed on another thread (a
// tree deleted elsewhere) stays listed and is pushed onto a lock-free stack
// instead; the owner takes it off the list and frees it when it next enters
// a scope of the arena, and the arena's end frees whatever is still listed.
class ParseArena {
 public:
  ParseArena() : owner_(thread_id_of(thread_scope())) { head_.prev = head_.next = &head_; }
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  // Frees whatever blocks are left (those freed elsewhere and not yet taken
  // off included): nothing refers to them any more. An arena released inside
  // its own scope (a parser that failed half-built) ends that scope's use of
  // it.
  ~ParseArena() {
    ThreadScope& scope = thread_scope();
    if (scope.arena == this) scope.arena = nullptr;
    for (BlockHeader* block = head_.next; block != &head_;) {
      BlockHeader* next = block->next;
      std::free(block);
      block = next;
    }
    for (BlockHeader* block : cached_) {
      while (block != nullptr) {
        BlockHeader* next = block->next;
        std::free(block);
        block = next;
      }
    }
    // Many MiB of small blocks (an abandoned parse's) stay with the C
    // library, spread over the heaps of the threads that parsed, unless it
    // is asked to give them back; the parses waiting for room are let on
    // only once it did, or they would take more while these are still held.
    if (taken_ >= kTrimAfterParseBytes) malloc_trim(0);
    all_live.fetch_sub(taken_ - unreported_, std::memory_order_relaxed);
    end_reservation();
    wake_waiting_allocations();
  }

  bool owned_by(ThreadScope& scope) const noexcept { return owner_ == thread_id_of(scope); }

  // On the owner's thread: a block just taken from the C library, or about
  // to be given back to it.
  void took(BlockHeader* block) noexcept { change(0, static_cast<int64_t>(taken_bytes(block))); }
  void gives(BlockHeader* block) noexcept { change(0, -static_cast<int64_t>(taken_bytes(block))); }

  // On the owner's thread: a block (taken) becomes live, or stops being.
  void link(BlockHeader* block) noexcept {
    block->prev = &head_;
    block->next = head_.next;
    head_.next->prev = block;
    head_.next = block;
    change(static_cast<int64_t>(block->size), 0);
  }

  void unlink(BlockHeader* block) noexcept {
    block->prev->next = block->next;
    block->next->prev = block->prev;
    change(-static_cast<int64_t>(block->size), 0);
  }

  // On the owner's thread: a freed block of a small class kept for reuse
  // (taken off the live list; no longer live bytes), or null.
  BlockHeader* take_cached(size_t size) noexcept {
    BlockHeader*& top = cached_[class_of(size)];
    BlockHeader* block = top;
    if (block == nullptr) return nullptr;
    top = block->next;
    cached_bytes_ -= taken_bytes(block);
    mark_kept(block, false);
    return block;
  }

  // On the owner's thread: takes a live block off the list and frees it, or
  // keeps it for reuse while the arena's cache has `room`.
  void give_back(BlockHeader* block, size_t room) noexcept {
    unlink(block);
    const size_t size = block->size;
    const size_t taken = taken_bytes(block);
    if (is_small(size) && cached_bytes_ + taken <= room) {
      cached_bytes_ += taken;
      BlockHeader*& top = cached_[class_of(size)];
      block->next = top;
      top = block;
      mark_kept(block, true);
      return;
    }
    gives(block);
    std::free(block);
  }

  // On the owner's thread: frees cached blocks down to `keep` bytes.
  void trim_cache(size_t keep) noexcept {
    for (BlockHeader*& top : cached_) {
      while (cached_bytes_ > keep && top != nullptr) {
        BlockHeader* block = top;
        top = block->next;
        cached_bytes_ -= taken_bytes(block);
        gives(block);
        std::free(block);
      }
    }
  }

  // On the owner's thread: a listed block's size changes in place.
  void resize(BlockHeader* block, size_t size) noexcept {
    change(static_cast<int64_t>(size) - static_cast<int64_t>(block->size), 0);
    block->size = size;
  }

  // On the owner's thread.
  size_t kept_bytes() const noexcept { return cached_bytes_; }
  bool keeps_idle_blocks() const noexcept { return keeps_idle_blocks_; }
  void set_keeps_idle_blocks() noexcept { keeps_idle_blocks_ = true; }

  // On any other thread: the block stays listed until the owner takes it.
  void free_elsewhere(BlockHeader* block) noexcept {
    BlockHeader* top = freed_elsewhere_.load(std::memory_order_relaxed);
    do {
      block->arena = reinterpret_cast<ParseArena*>(top);
    } while (!freed_elsewhere_.compare_exchange_weak(top, block, std::memory_order_release,
                                                     std::memory_order_relaxed));
  }

  // On the owner's thread: gives back the blocks freed elsewhere.
  void collect_freed_elsewhere() noexcept {
    if (freed_elsewhere_.load(std::memory_order_relaxed) == nullptr) return;
    BlockHeader* block = freed_elsewhere_.exchange(nullptr, std::memory_order_acquire);
    while (block != nullptr) {
      BlockHeader* next = reinterpret_cast<BlockHeader*>(block->arena);
      block->arena = this;
      give_back(block, kParseCachedBytes);
      block = next;
    }
  }

  size_t live_bytes() const noexcept { return live_bytes_.load(std::memory_order_relaxed); }
  // On the owner's thread.
  size_t taken() const noexcept { return static_cast<size_t>(taken_); }

  // On the owner's thread: as a parse's scope opens, and as it ends: whether
  // the arena is now far below the most it took in the scope.
  void start_scope() noexcept { most_taken_ = taken_; }
  bool freed_much_in_scope() const noexcept { return most_taken_ - taken_ >= kTrimAfterParseBytes; }

  // On the owner's thread: while held, what the arena gives back is not yet
  // reported to all_live (so no parse waiting for room is let on); the
  // release reports it all.
  void hold_reports() noexcept { holding_reports_ = true; }
  void release_reports() noexcept {
    holding_reports_ = false;
    all_live.fetch_add(unreported_, std::memory_order_relaxed);
    unreported_ = 0;
    wake_waiting_allocations();
  }

  // On the owner's thread, as an admitted parse's scope opens: `granted`
  // bytes (already added to `reserved_unused`) are the parse's to take from
  // here on without asking the fail limit.
  void begin_reservation(size_t granted) noexcept {
    reserve_ = static_cast<int64_t>(granted);
    reserve_base_ = taken_;
    reserve_reported_ = reserve_;
  }
  // Whether taking `more` bytes keeps the parse within what it reserved.
  bool reservation_covers(size_t more) const noexcept {
    return reserve_ > 0 && more <= static_cast<size_t>(reserve_) &&
           taken_ - reserve_base_ <= reserve_ - static_cast<int64_t>(more);
  }
  bool holds_reservation() const noexcept { return reserve_ > 0; }
  // The part of its reservation counted in `reserved_unused`.
  size_t reported_reservation() const noexcept { return static_cast<size_t>(reserve_reported_); }
  // As the scope ends (or the arena with it): the rest of the reservation
  // goes back to the room.
  void end_reservation() noexcept {
    reserved_unused.fetch_sub(reserve_reported_, std::memory_order_relaxed);
    reserve_ = reserve_reported_ = 0;
  }

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  bool release() noexcept { return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

 private:
  // On the owner's thread.
  // `bytes` of live blocks as requested, `taken` from the C library.
  void change(int64_t bytes, int64_t taken) noexcept {
    if (bytes != 0)
      live_bytes_.store(static_cast<size_t>(static_cast<int64_t>(live_bytes_.load(std::memory_order_relaxed)) + bytes),
                        std::memory_order_relaxed);
    if (taken == 0) return;
    taken_ += taken;
    most_taken_ = std::max(most_taken_, taken_);
    unreported_ += taken;
    if (unreported_ >= kReportStep || (unreported_ <= -kReportStep && !holding_reports_)) {
      if (reserve_ > 0) report_reservation();
      all_live.fetch_add(unreported_, std::memory_order_relaxed);
      if (unreported_ < 0) wake_waiting_allocations();
      unreported_ = 0;
    }
  }

  // What the reservation has not yet taken, as `all_live` is told of what
  // the arena took: reported together, so the two never count a byte twice.
  void report_reservation() noexcept {
    const int64_t unused = std::max<int64_t>(0, reserve_ - (taken_ - reserve_base_));
    reserved_unused.fetch_add(unused - reserve_reported_, std::memory_order_relaxed);
    reserve_reported_ = unused;
  }

  const uint64_t owner_;
  BlockHeader head_{};
  std::atomic<size_t> live_bytes_{0};  // written by the owner, read anywhere
  int64_t most_taken_ = 0;  // the most taken since `start_scope`
  int64_t taken_ = 0;                  // what the live and kept blocks take from the C library
  int64_t unreported_ = 0;             // taken bytes not yet added to all_live
  std::atomic<BlockHeader*> freed_elsewhere_{nullptr};
  std::atomic<uint32_t> refs_{1};
  // Freed small blocks by class, linked through `next`; owner only.
  BlockHeader* cached_[kSmallClasses] = {};
  size_t cached_bytes_ = 0;
  bool keeps_idle_blocks_ = false;  // owner only
  bool holding_reports_ = false;    // owner only
  // Owner only: the reservation of the admitted parse whose scope is open
  // (0: none), what the arena had taken as it began, and the part of it
  // counted in `reserved_unused`.
  int64_t reserve_ = 0;
  int64_t reserve_base_ = 0;
  int64_t reserve_reported_ = 0;
};

namespace {

// What an arena of the calling thread may keep of a freed block: much while
// a scope of it is open, up to the idle bound if it is the thread's idle
// arena, nothing otherwise.
size_t cache_room(const ThreadScope& scope, const ParseArena* arena) {
  if (scope.arena == arena) return kParseCachedBytes;
  return scope.idle_arena == arena ? kIdleCachedBytes : 0;
}

// Gives the thread's idle arena back when the thread ends.
struct IdleArenaRelease {
  ~IdleArenaRelease() {
    ThreadScope& scope = thread_scope();
    ParseArena* arena = scope.idle_arena;
    scope.idle_arena = nullptr;
    release_parse_arena(arena);
  }
};

// As a scope of `arena` (the thread's own) ends: only the arena used last,
// and only one of a parser the thread keeps, holds freed blocks between
// parses, at most kIdleCachedBytes, so that a thread that parses many
// languages keeps no more than one arena's worth. It is retained meanwhile
// (its parser's owner gives it up through `forget_idle_blocks_of`).
void keep_idle_cache(ThreadScope& scope, ParseArena* arena) {
  if (!arena->keeps_idle_blocks()) {
    arena->trim_cache(0);
    return;
  }
  arena->trim_cache(kIdleCachedBytes);
  if (scope.idle_arena == arena) return;
  thread_local IdleArenaRelease* release = nullptr;
  thread_owned(release);
  ParseArena* previous = scope.idle_arena;
  retain_parse_arena(arena);
  scope.idle_arena = arena;
  if (previous != nullptr) {
    previous->trim_cache(0);
    release_parse_arena(previous);
  }
}

bool fits(size_t more, size_t limit) {
  const size_t all = all_arenas_live_bytes();
  return all <= limit && more <= limit - all;
}

// What the parses in flight reserved and have not yet taken, less `own`
// (the asking parse's part).
size_t unused_reservations(size_t own = 0) noexcept {
  const int64_t unused = reserved_unused.load(std::memory_order_relaxed) - static_cast<int64_t>(own);
  return unused > 0 ? static_cast<size_t>(unused) : 0;
}

// Whether `more` bytes fit under the fail limit `limit` beside what the
// arenas hold and the room that the other parses in flight reserved (`own`:
// the asking parse's unused part).
bool fits_beside_reservations(size_t more, size_t limit, size_t own = 0) {
  if (limit == kNoMemoryLimit) return true;
  const size_t reserved = unused_reservations(own);
  return reserved <= limit && fits(more, limit - reserved);
}

// Whether `more` bytes fit the room of a scope: its in-flight bound, and,
// unless the parse's reservation covers them, its fail limit.
bool room_fits(const SharedParseRoom& room, size_t more, bool reserved, size_t own) {
  return fits(more, room.in_flight_limit) && (reserved || fits_beside_reservations(more, room.fail_limit, own));
}

// Whether trees are read that no waiting parse's thread reads: those threads
// delete them once read, which makes room.
bool trees_read_elsewhere(const InFlight& state) {
  size_t read_by_waiters = 0;
  for (const auto& [ticket, waiter] : state.waiting) read_by_waiters += waiter.trees_reading;
  return trees_read.load(std::memory_order_relaxed) > read_by_waiters;
}

// Waits until `more` bytes fit the room of the thread's scope
// (`room_fits`), or the scope's stop check says stop (throws). When every
// parse in flight waits (none would give memory back), the allocation that
// has waited longest goes on alone: once no tree that another thread reads
// is left, or none was deleted and nothing given back for kStallBeforeAlone
// (the trees read count among the parses' memory; going on beside them
// would take the parses past their bound by a tree or more). No parse gives
// up what it did for room: the others wait until it is done.
void wait_for_room(ThreadScope& scope, size_t more, bool reserved, size_t own) {
  const SharedParseRoom& room = *scope.room;
  InFlight& state = in_flight();
  std::unique_lock<std::mutex> lock(state.mutex);
  const uint64_t ticket = state.next_ticket++;
  state.waiting.emplace(ticket, InFlight::Waiter{scope.trees_reading});
  // What the arenas held and how many trees were alive when last seen lower.
  size_t lowest_live = all_arenas_live_bytes();
  size_t fewest_trees = trees_alive.load(std::memory_order_relaxed);
  auto given_back_at = std::chrono::steady_clock::now();
  waiting_allocations.fetch_add(1, std::memory_order_relaxed);
  auto leave = [&] {
    state.waiting.erase(ticket);
    waiting_allocations.fetch_sub(1, std::memory_order_relaxed);
  };
  for (;;) {
    if (room_fits(room, more, reserved, own)) break;
    if (state.waiting.size() >= state.parses && state.waiting.begin()->first == ticket) {
      const size_t live = all_arenas_live_bytes();
      const size_t trees = trees_alive.load(std::memory_order_relaxed);
      const auto now = std::chrono::steady_clock::now();
      if (live < lowest_live || trees < fewest_trees) given_back_at = now;
      lowest_live = std::min(lowest_live, live);
      fewest_trees = std::min(fewest_trees, trees);
      if (!trees_read_elsewhere(state) || now - given_back_at >= kStallBeforeAlone) {
        scope.alone = true;
        break;
      }
    }
    if (room.should_stop) {
      lock.unlock();
      const bool stop = room.should_stop(room.stop_payload);
      lock.lock();
      if (stop) {
        leave();
        throw TreeSitterMemoryError(TreeSitterMemoryError::Cause::Stopped);
      }
    }
    // Memory given back wakes the waiters; the timeout covers what is given
    // back in steps too small to report, and the stop check.
    state.room_freed.wait_for(lock, std::chrono::milliseconds(10));
  }
  leave();
}

// Whether `more` bytes pass the fail limit of `room` beside the room the
// parses in flight reserved, measured anew (when the room can be) if they
// pass the one it has.
bool past_fail_limit(SharedParseRoom& room, size_t more, size_t own) {
  if (fits_beside_reservations(more, room.fail_limit, own)) return false;
  if (room.measure_fail_limit == nullptr) return true;
  room.fail_limit = room.measure_fail_limit();
  return !fits_beside_reservations(more, room.fail_limit, own);
}

// Throws when `more` bytes requested in `arena`, which take `more_taken`
// bytes from the C library, would pass a limit of the thread's scope, or
// waits for the parses in flight to make room: the scope's budget counts the
// bytes requested (what a text needs does not depend on the C library's
// state), the shared limits what the C library takes. Blocks of other
// arenas (a tree reallocated elsewhere) are not checked. What the parse
// reserved as it was admitted is its own: within it the fail limit is not
// asked.
void check_limits(ThreadScope& scope, const ParseArena* arena, size_t more, size_t more_taken) {
  if (arena == nullptr || arena != scope.arena) return;
  const size_t live = arena->live_bytes();
  if (scope.limit != kNoMemoryLimit && (live > scope.limit || more > scope.limit - live))
    throw TreeSitterMemoryError(TreeSitterMemoryError::Cause::TextBudget);
  more = more_taken;
  if (scope.room == nullptr) return;
  SharedParseRoom& room = *scope.room;
  const bool reserved = arena->reservation_covers(more);
  const size_t own = arena->reported_reservation();
  // Past the fail limit too an allocation first waits for the other parses
  // in flight: what they hold they give back, so a text does not fail for
  // what is parsed beside it. Only alone does it fail there.
  bool past = !reserved && past_fail_limit(room, more, own);
  if (!scope.alone && !room_fits(room, more, reserved, own)) {
    wait_for_room(scope, more, reserved, own);
    // The room may have grown meanwhile.
    past = !reserved && past_fail_limit(room, more, own);
  }
  if (past) throw TreeSitterMemoryError(TreeSitterMemoryError::Cause::SharedLimit);
}

// Admits a parse whose scope opens with `room` (a reservation): waits until
// the reservation fits under the fail limit beside what the arenas hold and
// what the parses in flight reserved, and, below the in-flight bound, until
// no allocation waits for room and the arenas hold less than the bound; or
// until no parse is in flight, when it goes alone and is granted what the
// fail limit leaves. So a parse once started is never the one to make room
// for another. Returns the bytes granted, counted in `reserved_unused`, with
// the parse counted in flight; none when the stop check said stop first.
std::optional<size_t> admit_parse(SharedParseRoom& room) {
  InFlight& state = in_flight();
  std::unique_lock<std::mutex> lock(state.mutex);
  waiting_allocations.fetch_add(1, std::memory_order_relaxed);
  bool measured = false;
  for (;;) {
    const bool alone = state.parses == 0;
    const bool under_bound = state.waiting.empty() && fits(1, room.in_flight_limit);
    bool fits_room = fits_beside_reservations(room.reservation, room.fail_limit);
    if (!fits_room && (alone || under_bound) && room.measure_fail_limit != nullptr && !measured) {
      lock.unlock();
      room.fail_limit = room.measure_fail_limit();
      lock.lock();
      // Measured once per wake: the room changes only as memory is given back.
      measured = true;
      continue;
    }
    measured = false;
    if (alone || (under_bound && fits_room)) {
      size_t granted = room.reservation;
      if (!fits_room) {
        const size_t held = all_arenas_live_bytes() + unused_reservations();
        granted = std::min(granted, room.fail_limit > held ? room.fail_limit - held : 0);
      }
      reserved_unused.fetch_add(static_cast<int64_t>(granted), std::memory_order_relaxed);
      ++state.parses;
      waiting_allocations.fetch_sub(1, std::memory_order_relaxed);
      return granted;
    }
    if (room.should_stop) {
      lock.unlock();
      const bool stop = room.should_stop(room.stop_payload);
      lock.lock();
      if (stop) {
        waiting_allocations.fetch_sub(1, std::memory_order_relaxed);
        return std::nullopt;
      }
    }
    state.room_freed.wait_for(lock, std::chrono::milliseconds(10));
  }
}

[[noreturn]] void throw_exhausted() { throw TreeSitterMemoryError(TreeSitterMemoryError::Cause::Exhausted); }

// A zero-size request gets a block of the fundamental alignment rather than
// one byte: the swift grammar's scanner creates its four-byte state with
// calloc(0, sizeof state) and then writes the state into that block.
constexpr size_t kZeroSizeBlock = alignof(std::max_align_t);

// A new block of `n` bytes (n > 0) in `arena` (the owner's), or outside any
// arena when null: a small one in an arena is a cached block of its class
// when there is one.
void* allocate_in(ParseArena* arena, size_t n, bool zeroed) {
  if (n > SIZE_MAX - sizeof(BlockHeader)) throw_exhausted();
  if (arena != nullptr && is_small(n)) {
    // Already counted as taken while it was kept.
    if (BlockHeader* block = arena->take_cached(n)) {
      block->size = n;
      block->arena = arena;
      arena->link(block);
      if (zeroed) std::memset(block + 1, 0, n);
      return block + 1;
    }
  }
  const size_t bytes = arena != nullptr ? arena_block_bytes(n) : n + sizeof(BlockHeader);
  void* raw = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
  if (raw == nullptr) throw_exhausted();
  auto* block = new (raw) BlockHeader{nullptr, nullptr, arena, n};
  if (arena != nullptr) {
    arena->took(block);
    arena->link(block);
  }
  return block + 1;
}

void* allocate(size_t size, bool zeroed) {
  const size_t n = size == 0 ? kZeroSizeBlock : size;
  ThreadScope& scope = thread_scope();
  check_limits(scope, scope.arena, n, expected_taken_bytes(arena_block_bytes(n)));
  return allocate_in(scope.arena, n, zeroed);
}

void* ts_malloc_hook(size_t size) { return allocate(size, false); }

void* ts_calloc_hook(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) throw_exhausted();
  return allocate(count * size, true);
}

void ts_free_hook(void* pointer) noexcept {
  if (pointer == nullptr) return;
  BlockHeader* block = header_of(pointer);
  if (ParseArena* arena = block->arena) {
    ThreadScope& scope = thread_scope();
    if (!arena->owned_by(scope)) {
      arena->free_elsewhere(block);
      return;
    }
    arena->give_back(block, cache_room(scope, arena));
    return;
  }
  std::free(block);
}

// The block stays in its own arena, whichever scope the thread is in; on
// another thread than the arena's it moves out of the arena into a new block
// (only the owner changes an arena's list).
void* ts_realloc_hook(void* pointer, size_t size) {
  if (pointer == nullptr) return allocate(size, false);
  const size_t n = size == 0 ? 1 : size;
  if (n > SIZE_MAX - sizeof(BlockHeader)) throw_exhausted();
  BlockHeader* block = header_of(pointer);
  ParseArena* arena = block->arena;
  ThreadScope& scope = thread_scope();
  if (arena != nullptr && !arena->owned_by(scope)) {
    void* raw = std::malloc(n + sizeof(BlockHeader));
    if (raw == nullptr) throw_exhausted();
    auto* moved = new (raw) BlockHeader{nullptr, nullptr, nullptr, n};
    std::memcpy(moved + 1, pointer, std::min(n, block->size));
    arena->free_elsewhere(block);
    return moved + 1;
  }
  // A block that moves holds its old bytes and its new ones at once.
  if (n > block->size) check_limits(scope, arena, n - block->size, expected_taken_bytes(arena_block_bytes(n)));
  if (arena != nullptr && (is_small(n) || is_small(block->size))) {
    // Within the room of the block's class it stays where it is; otherwise
    // the bytes move to a new block with the room of its own size (which the
    // C library's realloc would not give a small one) and the old block is
    // given back.
    if (is_small(n) && is_small(block->size) && class_of(n) == class_of(block->size)) {
      arena->resize(block, n);
      return pointer;
    }
    void* moved = allocate_in(arena, n, false);
    std::memcpy(moved, pointer, std::min(n, block->size));
    arena->give_back(block, cache_room(scope, arena));
    return moved;
  }
  if (arena != nullptr) {
    arena->unlink(block);
    arena->gives(block);
  }
  void* raw = std::realloc(block, n + sizeof(BlockHeader));
  if (raw == nullptr) {
    // The old block is untouched: put it back before leaving.
    if (arena != nullptr) {
      arena->took(block);
      arena->link(block);
    }
    throw_exhausted();
  }
  block = static_cast<BlockHeader*>(raw);
  block->size = n;
  if (arena != nullptr) {
    arena->took(block);
    arena->link(block);
  }
  return block + 1;
}

// Installed while the module loads, before anything can have allocated
// through tree-sitter's default functions (whose blocks have no header).
struct AllocatorInstaller {
  AllocatorInstaller() { ts_set_allocator(ts_malloc_hook, ts_calloc_hook, ts_realloc_hook, ts_free_hook); }
};
const AllocatorInstaller installer;

}  // namespace

const char* TreeSitterMemoryError::what() const noexcept {
  switch (cause_) {
    case Cause::TextBudget:
      return "tree-sitter parse over its memory budget";
    case Cause::SharedLimit:
      return "tree-sitter parses over their shared memory limit";
    case Cause::ScannerBound:
      return "tree-sitter scanner past its state or nesting bound";
    case Cause::Stopped:
      return "tree-sitter parse stopped while waiting for memory";
    case Cause::Exhausted:
      break;
  }
  return "tree-sitter out of memory";
}

ParseArena* new_parse_arena() { return new ParseArena(); }

void retain_parse_arena(ParseArena* arena) noexcept {
  if (arena != nullptr) arena->retain();
}

void release_parse_arena(ParseArena* arena) noexcept {
  if (arena != nullptr && arena->release()) delete arena;
}

size_t parse_arena_kept_bytes(const ParseArena* arena) noexcept { return arena ? arena->kept_bytes() : 0; }

size_t parse_arena_taken_bytes(const ParseArena* arena) noexcept { return arena ? arena->taken() : 0; }

void keep_idle_blocks_in(ParseArena* arena) noexcept {
  if (arena != nullptr && arena->owned_by(thread_scope())) arena->set_keeps_idle_blocks();
}

void forget_idle_blocks_of(ParseArena* arena) noexcept {
  ThreadScope& scope = thread_scope();
  if (arena == nullptr || !arena->owned_by(scope)) return;
  arena->trim_cache(0);
  if (scope.idle_arena == arena) {
    scope.idle_arena = nullptr;
    release_parse_arena(arena);
  }
}

size_t parse_arena_live_bytes(const ParseArena* arena) noexcept { return arena ? arena->live_bytes() : 0; }

size_t all_arenas_live_bytes() noexcept {
  const int64_t all = all_live.load(std::memory_order_relaxed);
  return all > 0 ? static_cast<size_t>(all) : 0;
}

void free_tree_sitter_block(void* block) noexcept { ts_free_hook(block); }

ParseArena* parse_arena_of(const void* block) noexcept { return block ? header_of(block)->arena : nullptr; }

ParseArenaScope::ParseArenaScope(ParseArena* arena, size_t budget, const SharedParseRoom& room) noexcept
    : saved_arena_(tls_scope.arena),
      saved_limit_(tls_scope.limit),
      saved_room_(tls_scope.room),
      saved_alone_(tls_scope.alone),
      room_(room) {
  ThreadScope& scope = thread_scope();
  // Only the thread that made an arena allocates into it.
  if (arena != nullptr && !arena->owned_by(scope)) arena = nullptr;
  if (arena != nullptr) {
    arena->collect_freed_elsewhere();
    arena->start_scope();
  }
  scope.arena = arena;
  scope.limit = kNoMemoryLimit;
  scope.alone = false;
  const bool shared = arena != nullptr && (room.in_flight_limit != kNoMemoryLimit || room.fail_limit != kNoMemoryLimit);
  scope.room = shared ? &room_ : nullptr;
  if (arena != nullptr && budget != kNoMemoryLimit) {
    const size_t live = arena->live_bytes();
    scope.limit = budget >= kNoMemoryLimit - live ? kNoMemoryLimit - 1 : live + budget;
  }
  if (shared && room_.reservation != 0) {
    const std::optional<size_t> granted = admit_parse(room_);
    if (!granted) {
      // Not admitted: nothing of it is in flight, and its parse must not run.
      admitted_ = false;
      scope.room = nullptr;
      return;
    }
    in_flight_ = true;
    // The same arena in an outer scope already holds its parse's room.
    if (!arena->holds_reservation()) {
      arena->begin_reservation(*granted);
      reserved_ = true;
    } else {
      reserved_unused.fetch_sub(static_cast<int64_t>(*granted), std::memory_order_relaxed);
    }
  } else if (shared) {
    InFlight& state = in_flight();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.parses;
    in_flight_ = true;
  }
}

ParseArenaScope::~ParseArenaScope() {
  ThreadScope& scope = thread_scope();
  if (in_flight_ && scope.arena != nullptr && scope.arena->freed_much_in_scope()) malloc_trim(0);
  // An arena that ended inside the scope gave its reservation back then.
  if (reserved_ && scope.arena != nullptr) scope.arena->end_reservation();
  if (scope.arena != nullptr && scope.arena != saved_arena_) keep_idle_cache(scope, scope.arena);
  scope.arena = saved_arena_;
  scope.limit = saved_limit_;
  scope.room = saved_room_;
  scope.alone = saved_alone_;
  if (in_flight_) {
    InFlight& state = in_flight();
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      --state.parses;
    }
    // One fewer parse in flight: a waiter may now be the only one left.
    state.room_freed.notify_all();
  }
}

void retain_parse_arena_for_tree(ParseArena* arena) noexcept {
  retain_parse_arena(arena);
  trees_alive.fetch_add(1, std::memory_order_relaxed);
}

void delete_tree(TSTree* tree) noexcept {
  if (tree == nullptr) return;
  ParseArena* arena = parse_arena_of(tree);
  const size_t live_before = parse_arena_live_bytes(arena);
  // Reported once the C library was asked to give the memory back.
  const bool owned = arena != nullptr && arena->owned_by(thread_scope());
  if (owned) arena->hold_reports();
  {
    ParseArenaScope outside(nullptr);
    try {
      ts_tree_delete(tree);
    } catch (const std::bad_alloc&) {
      // Left half-freed: the rest goes with the arena.
    }
  }
  const size_t live_after = parse_arena_live_bytes(arena);
  if (live_before > live_after && live_before - live_after >= static_cast<size_t>(kTrimAfterBytes)) malloc_trim(0);
  if (owned) arena->release_reports();
  release_parse_arena(arena);
  trees_alive.fetch_sub(1, std::memory_order_relaxed);
  wake_waiting_allocations();
}

TreeReadScope::TreeReadScope() noexcept {
  ++thread_scope().trees_reading;
  trees_read.fetch_add(1, std::memory_order_relaxed);
}

TreeReadScope::~TreeReadScope() {
  --thread_scope().trees_reading;
  trees_read.fetch_sub(1, std::memory_order_relaxed);
  wake_waiting_allocations();
}

}  // namespace quorvel
