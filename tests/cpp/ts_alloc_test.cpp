// The tree-sitter allocator on its own: random sequences of allocations,
// reallocations and frees of mixed sizes, inside and outside arena scopes and
// on other threads, against a plain model of what each block must hold and
// what each arena holds live; zeroed blocks; the budget; and everything given
// back when the arena ends.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "parsers/ts_alloc.h"
#include "parsers/ts_alloc_internal.h"

// The runtime's allocation functions: the ones the engine installed.
extern "C" {
extern void* (*ts_current_malloc)(size_t size);
extern void* (*ts_current_calloc)(size_t count, size_t size);
extern void* (*ts_current_realloc)(void* ptr, size_t size);
extern void (*ts_current_free)(void* ptr);
}

namespace quorvel {
namespace {

// Bytes the C library has handed out and not taken back.
size_t malloc_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The byte a block's `index`th byte must hold; never zero.
uint8_t pattern_byte(uint32_t stamp, size_t index) {
  return static_cast<uint8_t>(((stamp * 131u) + index * 7u) % 255u + 1u);
}

struct Block {
  uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t stamp = 0;
  bool zeroed = false;            // holds zeros instead of its pattern
  ParseArena* arena = nullptr;    // the arena it must belong to
};

void fill(Block& block, uint32_t stamp, size_t from = 0) {
  block.stamp = stamp;
  block.zeroed = false;
  for (size_t i = from; i < block.size; ++i) block.data[i] = pattern_byte(stamp, i);
}

// Whether the block still holds what was written into it.
bool intact(const Block& block) {
  for (size_t i = 0; i < block.size; ++i)
    if (block.data[i] != (block.zeroed ? 0 : pattern_byte(block.stamp, i))) return false;
  return true;
}

// Mostly tree-sitter's sizes (up to a few hundred bytes), with the class
// edges, some larger arrays and now and then a large block.
size_t random_size(std::mt19937& rng) {
  static constexpr size_t kEdges[] = {1, 15, 16, 17, 255, 256, 257};
  const unsigned pick = rng() % 100;
  if (pick < 10) return kEdges[rng() % std::size(kEdges)];
  if (pick < 75) return 1 + rng() % 160;
  if (pick < 95) return 1 + rng() % 600;
  return 1000 + rng() % 20000;
}

struct Scenario {
  const char* name;
  bool in_scope;           // the work runs inside scopes of the arena
  bool toggle_scope;       // every few steps it leaves the scope and comes back
  bool other_threads;      // batches of blocks are freed or moved on another thread
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class TsAllocatorRandom : public ::testing::TestWithParam<Scenario> {};

// Runs a random sequence of malloc, calloc, realloc and free, checking after
// every step that every block holds its bytes and that the arena's live
// bytes are the sum of the sizes of the blocks it must hold; blocks freed on
// another thread count until the owner next enters a scope of the arena.
TEST_P(TsAllocatorRandom, BlocksKeepTheirBytesAndLiveBytesFollowTheModel) {
  const Scenario& s = GetParam();
  constexpr size_t kSlots = 600;
  constexpr int kSteps = 30000;
  std::vector<Block> blocks(kSlots);
  std::vector<size_t> handed;  // slots given to another thread
  handed.reserve(kSlots);
  std::mt19937 rng(20261214u);
  const size_t malloc_before = malloc_in_use();
  const size_t all_before = all_arenas_live_bytes();

  ParseArena* arena = new_parse_arena();
  size_t pending = 0;  // bytes freed elsewhere, not yet taken back
  auto model_live = [&] {
    size_t live = pending;
    for (const Block& b : blocks)
      if (b.data != nullptr && b.arena == arena) live += b.size;
    return live;
  };
  auto* scope = s.in_scope ? new ParseArenaScope(arena) : nullptr;
  auto enter = [&] {
    delete scope;
    scope = new ParseArenaScope(arena);
    pending = 0;
  };
  auto leave = [&] {
    delete scope;
    scope = nullptr;
  };
  uint32_t stamp = 1;

  for (int step = 0; step < kSteps; ++step) {
    if (s.toggle_scope && step % 97 == 0) (scope != nullptr) ? leave() : enter();
    ParseArena* const here = scope != nullptr ? arena : nullptr;
    Block& b = blocks[rng() % kSlots];
    const unsigned op = rng() % 10;
    if (b.data == nullptr) {
      const size_t size = random_size(rng);
      if (op < 3) {
        // calloc as count x size.
        const size_t count = 1 + rng() % 4;
        const size_t each = std::max<size_t>(1, size / count);
        b.data = static_cast<uint8_t*>(ts_current_calloc(count, each));
        b.size = count * each;
        b.zeroed = true;
      } else {
        b.data = static_cast<uint8_t*>(ts_current_malloc(size));
        b.size = size;
        fill(b, stamp++);
      }
      b.arena = here;
      ASSERT_NE(b.data, nullptr);
      ASSERT_TRUE(intact(b)) << "step " << step << " new block of " << b.size << (b.zeroed ? " (zeroed)" : "");
    } else {
      ASSERT_TRUE(intact(b)) << "step " << step << " block of " << b.size;
      ASSERT_EQ(parse_arena_of(b.data), b.arena) << "step " << step;
      if (op < 4) {
        // A realloc keeps the block in its arena, whichever scope is open.
        const size_t size = random_size(rng);
        const size_t kept = std::min(size, b.size);
        b.data = static_cast<uint8_t*>(ts_current_realloc(b.data, size));
        ASSERT_NE(b.data, nullptr);
        const size_t old_size = b.size;
        b.size = kept;
        ASSERT_TRUE(intact(b)) << "step " << step << " realloc " << old_size << " -> " << size;
        b.size = size;
        if (b.zeroed) {
          std::memset(b.data + kept, 0, size - kept);
        } else {
          fill(b, b.stamp, kept);
        }
      } else {
        ts_current_free(b.data);
        b = Block{};
      }
    }

    if (s.other_threads && step % 503 == 502) {
      // Hands a batch of blocks over: the other thread checks them, frees
      // two in three and reallocates the rest, which leave the arena.
      handed.clear();
      for (size_t i = 0; i < kSlots; ++i)
        if (blocks[i].data != nullptr && i % 3 == static_cast<size_t>(step % 3)) handed.push_back(i);
      bool all_intact = true;
      std::thread other([&] {
        for (size_t k = 0; k < handed.size(); ++k) {
          Block& h = blocks[handed[k]];
          all_intact = all_intact && intact(h);
          if (k % 3 != 2) {
            ts_current_free(h.data);
            h.data = nullptr;
          } else {
            const size_t size = h.size + 40;
            h.data = static_cast<uint8_t*>(ts_current_realloc(h.data, size));
            if (h.data == nullptr) {
              all_intact = false;
              continue;
            }
            all_intact = all_intact && intact(h);
            const size_t kept = h.size;
            h.size = size;
            if (h.zeroed) {
              std::memset(h.data + kept, 0, size - kept);
            } else {
              fill(h, h.stamp, kept);
            }
          }
        }
      });
      other.join();
      ASSERT_TRUE(all_intact) << "step " << step;
      for (size_t k = 0; k < handed.size(); ++k) {
        Block& h = blocks[handed[k]];
        if (h.arena == arena) pending += k % 3 != 2 ? h.size : h.size - 40;
        if (h.data == nullptr) {
          h = Block{};
        } else {
          h.arena = nullptr;
        }
      }
      ASSERT_EQ(parse_arena_live_bytes(arena), model_live()) << "step " << step << " after frees elsewhere";
      if (scope != nullptr) enter();
    }
    ASSERT_EQ(parse_arena_live_bytes(arena), model_live()) << "step " << step;
  }

  // Frees most blocks (filling the arena's reuse lists), then ends the
  // arena with the rest still in it.
  if (scope == nullptr && s.in_scope) enter();
  for (size_t i = 0; i < kSlots; ++i) {
    Block& b = blocks[i];
    if (b.data == nullptr) continue;
    ASSERT_TRUE(intact(b));
    if (b.arena == arena && i % 4 == 0) {
      b.data = nullptr;  // left to the arena
      continue;
    }
    ts_current_free(b.data);
    b = Block{};
  }
  delete scope;
  release_parse_arena(arena);
  EXPECT_EQ(all_arenas_live_bytes(), all_before);
  // The C library's own per-thread caches of freed blocks count as in use.
  EXPECT_LT(malloc_in_use(), malloc_before + (size_t{1} << 20));
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, TsAllocatorRandom,
    ::testing::Values(Scenario{"outside_any_scope", false, false, false},
                      Scenario{"in_a_scope", true, false, false},
                      Scenario{"in_and_out_of_scope", true, true, false},
                      Scenario{"in_a_scope_with_frees_elsewhere", true, false, true},
                      Scenario{"in_and_out_of_scope_with_frees_elsewhere", true, true, true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// Arenas that end with blocks live, blocks freed on another thread not yet
// taken back, and freed blocks kept for reuse give all of it back: twenty
// such arenas leave the C library where it was (give or take its own caches,
// which do not grow from round to round).
TEST(TsAllocator, AnArenaGivesBackEverythingWhenItEnds) {
  const size_t before = malloc_in_use();
  const size_t all_before = all_arenas_live_bytes();
  std::vector<void*> blocks;
  blocks.reserve(12000);
  for (int round = 0; round < 20; ++round) {
    ParseArena* arena = new_parse_arena();
    {
      ParseArenaScope scope(arena);
      for (size_t i = 0; i < 12000; ++i) blocks.push_back(ts_current_malloc(1 + (i * 37) % 300));
      // A third freed here, a third elsewhere, a third left to the arena.
      for (size_t i = 0; i < blocks.size(); i += 3) ts_current_free(blocks[i]);
      std::thread other([&] {
        for (size_t i = 1; i < blocks.size(); i += 3) ts_current_free(blocks[i]);
      });
      other.join();
    }
    blocks.clear();
    release_parse_arena(arena);
    EXPECT_EQ(all_arenas_live_bytes(), all_before) << "round " << round;
  }
  EXPECT_LT(malloc_in_use(), before + (size_t{1} << 20));
}

// A parser that fails half-built releases its arena inside the arena's own
// scope; the scope then ends without touching the arena.
TEST(TsAllocator, AnArenaReleasedInsideItsOwnScope) {
  const size_t before = malloc_in_use();
  for (int round = 0; round < 20; ++round) {
    ParseArena* arena = new_parse_arena();
    ParseArenaScope scope(arena);
    std::vector<void*> blocks;
    for (size_t i = 0; i < 4000; ++i) blocks.push_back(ts_current_malloc(1 + (i * 53) % 400));
    for (size_t i = 0; i < blocks.size(); i += 2) ts_current_free(blocks[i]);
    release_parse_arena(arena);
    // Later allocations of the scope belong to no arena.
    void* after = ts_current_malloc(64);
    EXPECT_EQ(parse_arena_of(after), nullptr);
    ts_current_free(after);
  }
  EXPECT_LT(malloc_in_use(), before + (size_t{1} << 20));
}

// A block handed out again after a free is cleared by calloc, in every size
// class and beyond, inside an arena scope and outside.
TEST(TsAllocator, CallocClearsABlockUsedBefore) {
  ParseArena* arena = new_parse_arena();
  for (ParseArena* in : {arena, static_cast<ParseArena*>(nullptr)}) {
    ParseArenaScope scope(in);
    for (size_t size : {size_t{1}, size_t{8}, size_t{16}, size_t{17}, size_t{96}, size_t{100}, size_t{255},
                        size_t{256}, size_t{257}, size_t{4000}}) {
      for (int round = 0; round < 3; ++round) {
        auto* dirty = static_cast<uint8_t*>(ts_current_malloc(size));
        std::memset(dirty, 0xA5, size);
        ts_current_free(dirty);
        auto* clean = static_cast<uint8_t*>(ts_current_calloc(1, size));
        ASSERT_EQ(parse_arena_of(clean), in);
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(clean[i], 0) << "size " << size << " byte " << i;
        // Dirties it for the next round.
        std::memset(clean, 0x5A, size);
        ts_current_free(clean);
      }
    }
  }
  release_parse_arena(arena);
}

// The budget counts the blocks tree-sitter holds, not those the arena keeps
// for reuse: a scope can fill its budget again after freeing everything.
TEST(TsAllocator, TheBudgetCountsOnlyLiveBlocks) {
  constexpr size_t kBudget = size_t{1} << 20;
  ParseArena* arena = new_parse_arena();
  {
    ParseArenaScope scope(arena, kBudget);
    for (int round = 0; round < 3; ++round) {
      std::vector<void*> held;
      held.reserve(2 * kBudget / 96 + 1);
      size_t taken = 0;
      bool over = false;
      try {
        // Twice the budget at most, should the budget not hold.
        while (taken < 2 * kBudget) {
          held.push_back(ts_current_malloc(96));
          taken += 96;
        }
      } catch (const TreeSitterMemoryError& error) {
        over = error.cause() == TreeSitterMemoryError::Cause::TextBudget;
      }
      EXPECT_TRUE(over) << "round " << round;
      EXPECT_EQ(parse_arena_live_bytes(arena), taken);
      EXPECT_GT(taken + 96, kBudget) << "round " << round;
      EXPECT_LE(taken, kBudget) << "round " << round;
      for (void* block : held) ts_current_free(block);
      EXPECT_EQ(parse_arena_live_bytes(arena), 0u);
    }
  }
  release_parse_arena(arena);
}

// A room whose stop check only records that it was asked (an allocation asks
// it from its wait) and never stops: the test waits on `asked`.
struct AskedFlag {
  std::atomic<bool> asked{false};

  void watch(SharedParseRoom& room) {
    room.should_stop = [](const void* payload) {
      auto* flag = static_cast<AskedFlag*>(const_cast<void*>(payload));
      flag->asked = true;
      flag->asked.notify_all();
      return false;
    };
    room.stop_payload = this;
  }
};

}  // namespace

// Between parses only the arena a thread used last, and only one that is let
// keep blocks (a kept parser's), holds freed blocks, at most 1 MiB; the
// others give theirs back as their scope ends, and forgetting the arena used
// last gives its blocks back too.
TEST(TsAllocator, OnlyTheArenaUsedLastKeepsBlocksBetweenParses) {
  auto churn = [](ParseArena* arena) {
    ParseArenaScope scope(arena);
    std::vector<void*> blocks;
    for (size_t i = 0; i < 60000; ++i) blocks.push_back(ts_current_malloc(1 + (i * 37) % 200));
    for (void* b : blocks) ts_current_free(b);
    EXPECT_GT(parse_arena_kept_bytes(arena), size_t{1} << 20);  // more while the scope is open
  };
  ParseArena* a = new_parse_arena();
  ParseArena* b = new_parse_arena();
  ParseArena* plain = new_parse_arena();
  keep_idle_blocks_in(a);
  keep_idle_blocks_in(b);

  churn(a);
  EXPECT_GT(parse_arena_kept_bytes(a), 0u);
  EXPECT_LE(parse_arena_kept_bytes(a), size_t{1} << 20);
  churn(b);
  EXPECT_EQ(parse_arena_kept_bytes(a), 0u);
  EXPECT_GT(parse_arena_kept_bytes(b), 0u);
  EXPECT_LE(parse_arena_kept_bytes(b), size_t{1} << 20);
  churn(plain);
  EXPECT_EQ(parse_arena_kept_bytes(plain), 0u);
  EXPECT_GT(parse_arena_kept_bytes(b), 0u);

  // A block of the arena used last, freed outside its scope, is kept too;
  // one of another arena is not.
  void* of_b;
  void* of_a;
  {
    ParseArenaScope scope(b);
    of_b = ts_current_malloc(48);
  }
  {
    ParseArenaScope scope(a);
    of_a = ts_current_malloc(48);
  }
  // a is now the arena used last (b gave its blocks back).
  EXPECT_EQ(parse_arena_kept_bytes(b), 0u);
  ts_current_free(of_b);
  EXPECT_EQ(parse_arena_kept_bytes(b), 0u);
  const size_t before = parse_arena_kept_bytes(a);
  ts_current_free(of_a);
  EXPECT_GT(parse_arena_kept_bytes(a), before);

  forget_idle_blocks_of(a);
  EXPECT_EQ(parse_arena_kept_bytes(a), 0u);
  release_parse_arena(a);
  release_parse_arena(b);
  release_parse_arena(plain);
}

// Past the bound of the parses in flight, or past the fail limit (the room
// the process has left), an allocation waits while another parse in flight
// holds the room, and fails there for nothing but its stop check
// (Cause::Stopped); once no other parse is in flight, blocks still held
// elsewhere (a kept tree) do not hold it back past the in-flight bound: it
// goes on alone. Past the fail limit it then fails (Cause::SharedLimit).
struct RoomCase {
  const char* name;
  size_t SharedParseRoom::*limit;
  std::optional<TreeSitterMemoryError::Cause> alone;  // how the allocation ends once alone
};

class TsAllocatorRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(TsAllocatorRoom, AnAllocationWaitsForTheParsesInFlight) {
  using namespace std::chrono_literals;
  constexpr size_t kMiB = size_t{1} << 20;
  std::atomic<bool> stop{false};
  SharedParseRoom room;
  room.*GetParam().limit = all_arenas_live_bytes() + 4 * kMiB;
  room.should_stop = [](const void* payload) { return static_cast<const std::atomic<bool>*>(payload)->load(); };
  room.stop_payload = &stop;
  auto allocate = [](size_t bytes) -> std::optional<TreeSitterMemoryError::Cause> {
    try {
      ts_current_free(ts_current_malloc(bytes));
    } catch (const TreeSitterMemoryError& error) {
      return error.cause();
    }
    return std::nullopt;
  };

  std::atomic<int> other_step{0};  // 1: holds 3 MiB in flight; 2: out of its scope, still holding
  std::atomic<int> go{0};
  std::thread other([&] {
    ParseArena* arena = new_parse_arena();
    void* held = nullptr;
    {
      ParseArenaScope scope(arena, kNoMemoryLimit, room);
      held = ts_current_malloc(3 * kMiB);
      other_step = 1;
      while (go < 1) std::this_thread::sleep_for(1ms);
    }
    other_step = 2;
    while (go < 2) std::this_thread::sleep_for(1ms);
    ts_current_free(held);
    release_parse_arena(arena);
  });
  while (other_step < 1) std::this_thread::sleep_for(1ms);

  ParseArena* arena = new_parse_arena();
  {
    ParseArenaScope scope(arena, kNoMemoryLimit, room);
    std::thread stopper([&] {
      std::this_thread::sleep_for(200ms);
      stop = true;
    });
    const std::optional<TreeSitterMemoryError::Cause> failed = allocate(2 * kMiB);
    stopper.join();
    EXPECT_EQ(failed, TreeSitterMemoryError::Cause::Stopped);
  }

  stop = false;
  go = 1;
  while (other_step < 2) std::this_thread::sleep_for(1ms);
  {
    ParseArenaScope scope(arena, kNoMemoryLimit, room);
    EXPECT_EQ(allocate(2 * kMiB), GetParam().alone);
  }
  go = 2;
  other.join();
  release_parse_arena(arena);
}

// A fail limit that would hold an allocation back is measured anew first
// (it may start as a lower bound taken cheaply): the allocation goes on when
// the new measure gives it room, and fails alone when it still does not.
// Allocations within the first limit never ask for the measure.
TEST(TsAllocator, AFailLimitIsMeasuredAnewBeforeItHoldsAnAllocationBack) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Row {
    size_t measured_mib;  // above the arenas' live bytes
    std::optional<TreeSitterMemoryError::Cause> ends;
  };
  static std::atomic<size_t> measured{0};
  static std::atomic<int> measures{0};
  for (const Row& row : {Row{64, std::nullopt}, Row{1, TreeSitterMemoryError::Cause::SharedLimit}}) {
    measures = 0;
    SharedParseRoom room;
    room.fail_limit = all_arenas_live_bytes() + 2 * kMiB;
    measured = all_arenas_live_bytes() + row.measured_mib * kMiB;
    room.measure_fail_limit = [] {
      ++measures;
      return measured.load();
    };
    ParseArena* arena = new_parse_arena();
    {
      ParseArenaScope scope(arena, kNoMemoryLimit, room);
      ts_current_free(ts_current_malloc(kMiB / 4));
      EXPECT_EQ(measures, 0) << row.measured_mib;
      std::optional<TreeSitterMemoryError::Cause> ends;
      try {
        ts_current_free(ts_current_malloc(4 * kMiB));
      } catch (const TreeSitterMemoryError& error) {
        ends = error.cause();
      }
      EXPECT_EQ(ends, row.ends) << row.measured_mib;
      EXPECT_GE(measures, 1) << row.measured_mib;
    }
    release_parse_arena(arena);
  }
}

// An allocation past the fail limit while another parse in flight holds the
// room waits for it, and the fail limit is checked again once it waited: the
// room freed meanwhile lets the allocation go on, where the check made
// before the wait would fail it. The other parse frees its block only once
// the allocation waits (its stop check was asked from the wait).
TEST(TsAllocator, AFailLimitIsCheckedAgainAfterTheWait) {
  constexpr size_t kMiB = size_t{1} << 20;
  AskedFlag waiting;
  SharedParseRoom room;
  room.fail_limit = all_arenas_live_bytes() + 4 * kMiB;
  waiting.watch(room);

  std::atomic<bool> holding{false};
  std::thread other([&] {
    ParseArena* arena = new_parse_arena();
    {
      ParseArenaScope scope(arena, kNoMemoryLimit, room);
      void* held = ts_current_malloc(3 * kMiB);
      holding = true;
      holding.notify_all();
      waiting.asked.wait(false);
      ts_current_free(held);
    }
    release_parse_arena(arena);
  });
  holding.wait(false);

  std::optional<TreeSitterMemoryError::Cause> failed;
  ParseArena* arena = new_parse_arena();
  {
    ParseArenaScope scope(arena, kNoMemoryLimit, room);
    try {
      ts_current_free(ts_current_malloc(2 * kMiB));
    } catch (const TreeSitterMemoryError& error) {
      failed = error.cause();
    }
  }
  // Had it not waited, the other parse is let go all the same.
  const bool waited = waiting.asked;
  waiting.asked = true;
  waiting.asked.notify_all();
  other.join();
  release_parse_arena(arena);
  EXPECT_TRUE(waited);
  EXPECT_EQ(failed, std::nullopt);
}

// What the arenas count as taken follows what the C library hands out (its
// own count, mallinfo2, is the oracle): the size word in front of every
// block, the freed blocks an arena keeps for reuse, reallocations that move a
// block, and blocks freed on another thread, held until the arena's owner
// takes them back. Only the steps not yet reported may differ.
struct TakenCase {
  const char* name;
  void (*run)(ParseArena* arena, std::vector<void*>& blocks);
};

class TsAllocatorTaken : public ::testing::TestWithParam<TakenCase> {};

TEST_P(TsAllocatorTaken, ArenasCountWhatTheCLibraryTakes) {
  constexpr size_t kUnreported = size_t{320} << 10;  // a report step and some slack
  std::vector<void*> blocks;
  blocks.reserve(100000);
  const size_t before = malloc_in_use();
  const size_t all_before = all_arenas_live_bytes();
  ParseArena* arena = new_parse_arena();
  GetParam().run(arena, blocks);
  const auto taken = static_cast<int64_t>(all_arenas_live_bytes()) - static_cast<int64_t>(all_before);
  const auto handed_out = static_cast<int64_t>(malloc_in_use()) - static_cast<int64_t>(before);
  EXPECT_GT(handed_out, int64_t{1} << 20);
  EXPECT_LE(std::abs(taken - handed_out), static_cast<int64_t>(kUnreported)) << taken << " counted, " << handed_out
                                                                          << " handed out";
  {
    ParseArenaScope scope(arena);
    for (void* block : blocks) ts_current_free(block);
  }
  release_parse_arena(arena);
  EXPECT_EQ(all_arenas_live_bytes(), all_before);
}

INSTANTIATE_TEST_SUITE_P(
    TsAllocator, TsAllocatorTaken,
    ::testing::Values(
        TakenCase{"small_blocks",
                  [](ParseArena* arena, std::vector<void*>& blocks) {
                    ParseArenaScope scope(arena);
                    for (size_t i = 0; i < 60000; ++i) blocks.push_back(ts_current_malloc(1 + (i * 37) % 256));
                  }},
        TakenCase{"zeroed_blocks",
                  [](ParseArena* arena, std::vector<void*>& blocks) {
                    ParseArenaScope scope(arena);
                    for (size_t i = 0; i < 60000; ++i) blocks.push_back(ts_current_calloc(1 + i % 7, 24));
                  }},
        TakenCase{"blocks_kept_for_reuse",
                  [](ParseArena* arena, std::vector<void*>& blocks) {
                    ParseArenaScope scope(arena);
                    for (size_t i = 0; i < 80000; ++i) blocks.push_back(ts_current_malloc(64));
                    for (size_t i = 0; i < 80000; i += 2) ts_current_free(blocks[i]);
                    std::erase_if(blocks, [&, i = size_t{0}](void*) mutable { return i++ % 2 == 0; });
                  }},
        TakenCase{"reallocations_that_grow_and_move",
                  [](ParseArena* arena, std::vector<void*>& blocks) {
                    ParseArenaScope scope(arena);
                    for (size_t i = 0; i < 30000; ++i) blocks.push_back(ts_current_malloc(40));
                    for (void*& block : blocks) block = ts_current_realloc(block, 200);
                    for (void*& block : blocks) block = ts_current_realloc(block, 601);
                    for (void*& block : blocks) block = ts_current_realloc(block, 1001);
                  }},
        TakenCase{"blocks_freed_on_another_thread",
                  [](ParseArena* arena, std::vector<void*>& blocks) {
                    {
                      ParseArenaScope scope(arena);
                      for (size_t i = 0; i < 60000; ++i) blocks.push_back(ts_current_malloc(1 + (i * 53) % 300));
                    }
                    std::thread other([&] {
                      for (size_t i = 0; i < blocks.size(); i += 3) ts_current_free(blocks[i]);
                    });
                    other.join();
                    std::erase_if(blocks, [&, i = size_t{0}](void*) mutable { return i++ % 3 == 0; });
                    // The owner takes them back as it next enters the arena.
                    ParseArenaScope scope(arena);
                  }}),
    [](const ::testing::TestParamInfo<TakenCase>& info) { return std::string(info.param.name); });

// A parse with a reservation starts only once it fits under the fail limit
// beside what the parses in flight reserved (the second waits while the
// first is in flight, asking its stop check meanwhile), and within what it
// was granted an allocation neither waits nor fails even when the arenas
// pass the fail limit beside it. Alone, a parse is granted what the fail
// limit leaves, and past that it fails as before.
TEST(TsAllocator, AParseStartsOnceItsReservationFits) {
  constexpr size_t kMiB = size_t{1} << 20;
  AskedFlag second_waits;
  SharedParseRoom room;
  room.fail_limit = all_arenas_live_bytes() + 8 * kMiB;
  room.reservation = 6 * kMiB;
  SharedParseRoom second_room = room;
  second_waits.watch(second_room);

  std::atomic<bool> first_ended{false};
  bool second_started_after_first = false;
  std::optional<TreeSitterMemoryError::Cause> first_failed;
  ParseArena* first = new_parse_arena();
  std::thread second;
  {
    ParseArenaScope scope(first, kNoMemoryLimit, room);
    ASSERT_TRUE(scope.admitted());
    second = std::thread([&] {
      ParseArena* arena = new_parse_arena();
      {
        ParseArenaScope scope(arena, kNoMemoryLimit, second_room);
        second_started_after_first = scope.admitted() && first_ended;
      }
      release_parse_arena(arena);
    });
    second_waits.asked.wait(false);
    // An arena outside the parses takes the room the reservation left:
    // the parse's own blocks still come, as they were set aside for it.
    ParseArena* outside = new_parse_arena();
    void* taken = nullptr;
    {
      ParseArenaScope other(outside);
      taken = ts_current_malloc(4 * kMiB);
    }
    try {
      ts_current_free(ts_current_malloc(5 * kMiB));
    } catch (const TreeSitterMemoryError& error) {
      first_failed = error.cause();
    }
    {
      ParseArenaScope other(outside);
      ts_current_free(taken);
    }
    release_parse_arena(outside);
    first_ended = true;
  }
  second.join();
  release_parse_arena(first);
  EXPECT_EQ(first_failed, std::nullopt);
  EXPECT_TRUE(second_started_after_first);

  // Alone, with a reservation larger than the room.
  room.reservation = 64 * kMiB;
  ParseArena* alone = new_parse_arena();
  {
    ParseArenaScope scope(alone, kNoMemoryLimit, room);
    EXPECT_TRUE(scope.admitted());
    void* within = ts_current_malloc(6 * kMiB);
    std::optional<TreeSitterMemoryError::Cause> past;
    try {
      ts_current_malloc(4 * kMiB);
    } catch (const TreeSitterMemoryError& error) {
      past = error.cause();
    }
    EXPECT_EQ(past, TreeSitterMemoryError::Cause::SharedLimit);
    ts_current_free(within);
  }
  release_parse_arena(alone);
}

// A parse that waits to be admitted ends its wait when its stop check says
// stop, and is then counted nowhere: a parse admitted afterwards alone gets
// the whole room.
TEST(TsAllocator, AParseStoppedBeforeItIsAdmittedHoldsNoRoom) {
  constexpr size_t kMiB = size_t{1} << 20;
  SharedParseRoom room;
  room.fail_limit = all_arenas_live_bytes() + 8 * kMiB;
  room.reservation = 6 * kMiB;
  SharedParseRoom stopped_room = room;
  stopped_room.should_stop = [](const void*) { return true; };
  ParseArena* first = new_parse_arena();
  {
    ParseArenaScope scope(first, kNoMemoryLimit, room);
    std::thread other([&] {
      ParseArena* arena = new_parse_arena();
      {
        ParseArenaScope scope(arena, kNoMemoryLimit, stopped_room);
        EXPECT_FALSE(scope.admitted());
      }
      release_parse_arena(arena);
    });
    other.join();
  }
  release_parse_arena(first);
  ParseArena* next = new_parse_arena();
  {
    ParseArenaScope scope(next, kNoMemoryLimit, room);
    EXPECT_TRUE(scope.admitted());
    ts_current_free(ts_current_malloc(7 * kMiB));
  }
  release_parse_arena(next);
}

// A parse alone in flight past the bound waits while another thread reads
// a tree (which counts among the parses' memory and goes once read), and
// goes on within the bound once it is gone, instead of going on alone past
// it beside the tree; a tree its own thread reads (an outer file's, while it
// parses an embedded block) does not hold it back.
struct TreeReadCase {
  const char* name;
  bool read_elsewhere;  // the tree is read on another thread
};

class TsAllocatorTreeRead : public ::testing::TestWithParam<TreeReadCase> {};

TEST_P(TsAllocatorTreeRead, AParseAloneWaitsForTheTreesOthersRead) {
  using namespace std::chrono_literals;
  constexpr size_t kMiB = size_t{1} << 20;
  SharedParseRoom room;
  room.in_flight_limit = all_arenas_live_bytes() + 4 * kMiB;
  std::atomic<int> step{0};  // 1: the tree is read; 2: the parse waits
  std::atomic<bool> parsed{false};
  bool freed_before_parsed = false;
  // The tree: blocks of an arena that a scope outside the parses in flight
  // allocated, freed once read.
  auto read_tree = [&] {
    ParseArena* arena = new_parse_arena();
    const TreeReadScope reading;
    void* tree = nullptr;
    {
      ParseArenaScope scope(arena);
      tree = ts_current_malloc(3 * kMiB);
    }
    step = 1;
    while (step < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    freed_before_parsed = !parsed;
    ts_current_free(tree);
    release_parse_arena(arena);
  };
  size_t after_parse_grew = 0;
  auto parse = [&] {
    ParseArena* arena = new_parse_arena();
    {
      ParseArenaScope scope(arena, kNoMemoryLimit, room);
      step = 2;
      void* block = ts_current_malloc(2 * kMiB);
      parsed = true;
      after_parse_grew = all_arenas_live_bytes();
      ts_current_free(block);
    }
    release_parse_arena(arena);
  };
  if (GetParam().read_elsewhere) {
    std::thread reader(read_tree);
    while (step < 1) std::this_thread::sleep_for(1ms);
    parse();
    reader.join();
    EXPECT_TRUE(freed_before_parsed);
    EXPECT_LE(after_parse_grew, room.in_flight_limit);
  } else {
    // Read on this thread: the parse goes on alone beside it.
    ParseArena* arena = new_parse_arena();
    const TreeReadScope reading;
    void* tree = nullptr;
    {
      ParseArenaScope scope(arena);
      tree = ts_current_malloc(3 * kMiB);
    }
    parse();
    EXPECT_TRUE(parsed);
    EXPECT_GT(after_parse_grew, room.in_flight_limit);
    ts_current_free(tree);
    release_parse_arena(arena);
  }
}

INSTANTIATE_TEST_SUITE_P(TsAllocator, TsAllocatorTreeRead,
                         ::testing::Values(TreeReadCase{"OnAnotherThread", true}, TreeReadCase{"OnItsOwnThread", false}),
                         [](const ::testing::TestParamInfo<TreeReadCase>& info) {
                           return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(
    TsAllocator, TsAllocatorRoom,
    ::testing::Values(RoomCase{"InFlightBound", &SharedParseRoom::in_flight_limit, std::nullopt},
                      RoomCase{"FailLimit", &SharedParseRoom::fail_limit, TreeSitterMemoryError::Cause::SharedLimit}),
    [](const ::testing::TestParamInfo<RoomCase>& info) { return std::string(info.param.name); });

}  // namespace quorvel
