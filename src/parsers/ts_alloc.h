#pragma once
// Tree-sitter's memory. The runtime and the grammars' scanners allocate
// through the functions installed here (at load time, before any parser
// exists). A failed allocation throws `TreeSitterMemoryError` out of the C
// code (compiled with unwind tables) instead of the runtime's abort(); the
// parse site catches it.
//
// A thrown allocation leaves tree-sitter's structures half-changed, so they
// must never be used or freed by tree-sitter again. To reclaim them anyway,
// every block allocated while a thread works with one of its cached parsers
// belongs to that parser's `ParseArena`, which knows all its live blocks. An
// arena is referenced by its parser and by every tree the parser returned;
// when the last reference goes, every block still in it is freed (after a
// normal parser delete there are none; after an abandoned parse, all that the
// parser held). Trees are therefore never copied with ts_tree_copy. An arena
// belongs to the thread that made it: only that thread allocates into it
// (a scope of another thread's arena is a scope of none), and a block freed
// on another thread is given back once the owner next enters a scope of the
// arena, or with the arena. The owner keeps some of its arena's freed small
// blocks for the arena's next allocations (up to a few MiB while a scope of
// the arena is open, less between parses); they are not live bytes, and the
// arena's end frees them too.
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace quorvel {

// Thrown by the allocator.
class TreeSitterMemoryError : public std::bad_alloc {
 public:
  enum class Cause : uint8_t {
    TextBudget,   // the parse's own budget is spent
    SharedLimit,  // all arenas together reached the scope's shared limit
    Exhausted,    // the process has no memory left
    // A grammar's scanner needed more than it is given: a state larger than
    // the runtime's state buffer, nesting deeper than its stack bound, or it
    // gave up on its own (its abort).
    ScannerBound,
    // The parse was stopped while it waited for the parses in flight to
    // make room.
    Stopped,
  };
  explicit TreeSitterMemoryError(Cause cause) noexcept : cause_(cause) {}
  Cause cause() const noexcept { return cause_; }
  const char* what() const noexcept override;

 private:
  Cause cause_;
};

class ParseArena;

// A new arena with one reference.
ParseArena* new_parse_arena();
// Adds a reference.
void retain_parse_arena(ParseArena* arena) noexcept;
// Drops a reference; the last one frees every block left in the arena.
void release_parse_arena(ParseArena* arena) noexcept;
// Lets `arena` (made on the calling thread, for a parser the thread keeps)
// hold up to 1 MiB of freed small blocks between parses while it is the
// thread's arena used last: the next parse reuses them instead of asking the
// C library again. Other arenas keep freed blocks only while their scope is
// open.
void keep_idle_blocks_in(ParseArena* arena) noexcept;
// On the arena's thread, before the thread lets go of its parser: frees the
// blocks the arena holds between parses and ends its place as the thread's
// arena used last.
void forget_idle_blocks_of(ParseArena* arena) noexcept;
// Bytes of the arena's live blocks (as requested, without bookkeeping).
size_t parse_arena_live_bytes(const ParseArena* arena) noexcept;
// What all arenas' blocks, live and kept for reuse, take from the C library
// (their headers and the C library's own bookkeeping included), give or take
// a few hundred KiB per arena.
size_t all_arenas_live_bytes() noexcept;

inline constexpr size_t kNoMemoryLimit = SIZE_MAX;

// What a parse shares with the other parses in flight (the scopes open with
// either limit).
struct SharedParseRoom {
  // An allocation that would take all arenas together above this waits
  // until the others have given back enough. A parse never fails for it, so
  // whether a text parses does not depend on what else is parsed meanwhile;
  // when every parse in flight waits (none would give memory back), the one
  // waiting longest goes on alone, within its own budget. No parse is thrown
  // away to make room for another.
  size_t in_flight_limit = kNoMemoryLimit;
  // An allocation that would take all arenas together, with the room the
  // parses in flight reserved, above this waits as for `in_flight_limit`,
  // and throws (Cause::SharedLimit) when it still would once alone: the
  // room the process has left.
  size_t fail_limit = kNoMemoryLimit;
  // Bytes, as the C library takes them, that the parse reserves under
  // `fail_limit` before it starts (0: none, and no wait to start). The scope
  // opens once they fit beside what the arenas hold and what the parses in
  // flight reserved, and, below `in_flight_limit`, once no allocation waits
  // for room; or once no parse is in flight, granted then what the fail
  // limit leaves. Within what it was granted a parse never waits for the
  // fail limit nor fails for it, so the room decides which texts parse, not
  // what is parsed beside them.
  size_t reservation = 0;
  // Asked while waiting; true ends the wait with Cause::Stopped.
  bool (*should_stop)(const void* payload) = nullptr;
  const void* stop_payload = nullptr;
  // When set, gives `fail_limit` anew whenever it would hold an allocation
  // back: before the allocation waits, and before it fails once alone. So
  // `fail_limit` may start as a lower bound taken cheaply, and the closer
  // measure is taken only by the few parses that come near it.
  size_t (*measure_fail_limit)() = nullptr;
};

// While alive, tree-sitter allocations on this thread go into `arena` (none:
// outside any arena). An allocation throws instead when it would take the
// arena more than `budget` bytes above its size at the scope's start; what
// all arenas together may hold is `room`'s. Scopes nest; each restores the
// previous one. With a reservation in `room` the constructor waits until the
// parse is admitted.
class ParseArenaScope {
 public:
  explicit ParseArenaScope(ParseArena* arena, size_t budget = kNoMemoryLimit,
                           const SharedParseRoom& room = {}) noexcept;
  ~ParseArenaScope();
  // False when the stop check of the room ended the wait to be admitted:
  // the parse must not run.
  bool admitted() const noexcept { return admitted_; }
  ParseArenaScope(const ParseArenaScope&) = delete;
  ParseArenaScope& operator=(const ParseArenaScope&) = delete;

 private:
  ParseArena* saved_arena_;
  size_t saved_limit_;
  SharedParseRoom* saved_room_;
  bool saved_alone_;
  bool in_flight_ = false;  // this scope is counted among the parses in flight
  bool admitted_ = true;
  bool reserved_ = false;  // this scope began its arena's reservation
  SharedParseRoom room_;
};

// Retains `arena` for a tree that a parse in it hands out, and counts the
// tree among those alive until `delete_tree`.
void retain_parse_arena_for_tree(ParseArena* arena) noexcept;

// While alive, the calling thread reads a tree that it deletes once read
// (open it before the tree is taken, so that it ends after the delete): a
// parse that would go on alone past the in-flight bound waits for the trees
// that other threads read, which count among the parses' memory and go soon.
class TreeReadScope {
 public:
  TreeReadScope() noexcept;
  ~TreeReadScope();
  TreeReadScope(const TreeReadScope&) = delete;
  TreeReadScope& operator=(const TreeReadScope&) = delete;
};

// Deletes a tree outside any arena scope and then drops the reference that
// the tree held on its parser's arena. Freeing may itself run out of memory;
// the rest of the tree is then reclaimed with its arena.
void delete_tree(TSTree* tree) noexcept;

}  // namespace quorvel
