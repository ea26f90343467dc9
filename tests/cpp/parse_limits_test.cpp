// The limits of one parse: its budget counts steps of work that its text
// decides, not time on any clock, and the calling thread's run (its cancel
// token, its deadline) stops it too, on whatever thread it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "parse_small_stack.h"
#include "parsers/grammars.h"
#include "parsers/parse_caches.h"
#include "parsers/syntax.h"
#include "parsers/tree_sitter_strategy.h"
#include "parsers/tree_sitter_strategy_internal.h"
#include "resource/run_state.h"
// The runtime's definition of TSLanguage (after its API), to wrap a grammar's
// scanner.
#include "parser.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

std::string python_functions(int count, std::string_view tag) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += "def f" + std::to_string(i) + "_" + std::string(tag) + "(x):\n    return [x, x + 1]\n";
  return text;
}

// ---- The budget of work ----

// A scanner's ask is one step, the progress callback's kParserAskSteps; the
// ask that takes the work past the limit stops the parse, for good.
TEST(ParseWorkBudget, TheCheckStopsAtTheAskPastItsLimit) {
  for (const uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{8}, uint64_t{9}, uint64_t{1000}}) {
    ParseStopCheck check(limit, nullptr);
    for (uint64_t ask = 0; ask < limit; ++ask) ASSERT_FALSE(check.scanner_should_stop()) << limit << ", ask " << ask;
    EXPECT_FALSE(check.out_of_work()) << limit;
    EXPECT_TRUE(check.scanner_should_stop()) << limit;
    EXPECT_TRUE(check.out_of_work()) << limit;
    EXPECT_FALSE(check.stopped_by_run()) << limit;
    EXPECT_TRUE(check.should_stop()) << limit;
    EXPECT_EQ(check.work_done(), limit + 1) << limit;
  }
  for (const uint64_t asks : {uint64_t{0}, uint64_t{1}, uint64_t{100}}) {
    const uint64_t limit = asks * kParserAskSteps;
    ParseStopCheck check(limit, nullptr);
    for (uint64_t ask = 0; ask < asks; ++ask) ASSERT_FALSE(check.should_stop()) << limit << ", ask " << ask;
    EXPECT_EQ(check.work_done(), limit);
    EXPECT_TRUE(check.scanner_should_stop()) << limit;
    EXPECT_TRUE(check.out_of_work()) << limit;
  }
}

// A parse that waits for memory asks only its run: waiting is no work of its
// text, however long it lasts.
TEST(ParseWorkBudget, AskingTheRunAloneCountsNoStep) {
  RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  ParseStopCheck check(2, run);
  for (int ask = 0; ask < 100; ++ask) ASSERT_FALSE(check.run_stops_parse()) << ask;
  EXPECT_EQ(check.work_done(), 0u);
  EXPECT_FALSE(check.scanner_should_stop());
  EXPECT_FALSE(check.scanner_should_stop());
  EXPECT_TRUE(check.scanner_should_stop());
  EXPECT_FALSE(check.stopped_by_run());
}

TEST(ParseWorkBudget, AFloorPlusAStepPerFewBytes) {
  const std::pair<size_t, uint64_t> cases[] = {
      {0, kParseWorkFloor},
      {kParseBytesPerWorkStep - 1, kParseWorkFloor},
      {kParseBytesPerWorkStep * 1000, kParseWorkFloor + 1000},
      // The largest changed file read.
      {5'000'000, kParseWorkFloor + 5'000'000 / kParseBytesPerWorkStep},
  };
  for (const auto& [text, budget] : cases) EXPECT_EQ(parse_work_budget(text), budget) << text;
}

std::string scala_methods(int count) {
  std::string text = "object M {\n";
  for (int i = 0; i < count; ++i)
    text += "  def f" + std::to_string(i) + "(a: Int, b: Seq[Int]): Int = Seq(a, 1, 2, 3, " + std::to_string(i) +
            ").sum + b.size\n";
  return text + "}\n";
}

std::string go_functions(int count) {
  std::string text = "package m\n";
  for (int i = 0; i < count; ++i) text += "func F" + std::to_string(i) + "(x int) []int { return []int{x, x + 1} }\n";
  return text;
}

// Spins on `cores` threads while alive: a loaded machine, made by the test.
class CpuLoad {
 public:
  explicit CpuLoad(unsigned cores) {
    for (unsigned i = 0; i < cores; ++i)
      spinners_.emplace_back([this] {
        uint64_t x = 1;
        while (!done_.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1442695040888963407u;
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
  }
  ~CpuLoad() {
    done_ = true;
    for (std::thread& spinner : spinners_) spinner.join();
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> sink_{0};
  std::vector<std::thread> spinners_;
};

// Whether a text parses is decided by the text alone: its parse takes the
// same steps every time, on this thread and on others, while the test keeps
// every core busy; a budget of exactly those steps parses it and one step
// fewer does not, every time. Grammars with a scanner (whose reads count)
// and without.
TEST(ParseWorkBudget, AParseTakesTheSameStepsEveryTime) {
  struct Row {
    const char* grammar;
    std::string text;
  };
  const Row rows[] = {
      {"python", python_functions(3000, "same")},
      {"scala", scala_methods(2000)},
      {"go", go_functions(3000)},
  };
  const CpuLoad load(std::max(2u, std::thread::hardware_concurrency()));
  for (const Row& row : rows) {
    const TSLanguage* grammar = grammar_for_name(row.grammar);
    const ParseAttempt first = try_parse_with_cached_parser(row.grammar, grammar, row.text);
    ASSERT_TRUE(first.tree) << row.grammar << ": failure " << static_cast<int>(first.failure) << ", " << first.work
                            << " steps of " << parse_work_budget(row.text.size());
    const uint64_t steps = first.work;
    // Thousands of steps: a text of some 100 KB.
    ASSERT_GT(steps, 1000u) << row.grammar;
    ASSERT_LE(steps, parse_work_budget(row.text.size())) << row.grammar;
    constexpr int kThreads = 3, kRounds = 3;
    std::vector<ParseAttempt> at_edge(kThreads * kRounds), past_edge(kThreads * kRounds);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          const size_t i = static_cast<size_t>(t * kRounds + round);
          at_edge[i] = try_parse_with_cached_parser(row.grammar, grammar, row.text, steps);
          past_edge[i] = try_parse_with_cached_parser(row.grammar, grammar, row.text, steps - 1);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < at_edge.size(); ++i) {
      EXPECT_TRUE(at_edge[i].tree) << row.grammar << ", parse " << i;
      EXPECT_EQ(at_edge[i].work, steps) << row.grammar << ", parse " << i;
      EXPECT_FALSE(past_edge[i].tree) << row.grammar << ", parse " << i;
      EXPECT_EQ(past_edge[i].failure, ParseFailure::OverWork) << row.grammar << ", parse " << i;
      EXPECT_EQ(past_edge[i].work, steps) << row.grammar << ", parse " << i;
    }
  }
}

// Python's grammar with a scanner that sleeps at its first call of a parse:
// the parse then takes far longer on the wall than its work.
using ScanFn = bool (*)(void*, TSLexer*, const bool*);
ScanFn python_scan = nullptr;
thread_local bool slept = false;

bool sleepy_scan(void* payload, TSLexer* lexer, const bool* valid) {
  if (!slept) {
    slept = true;
    std::this_thread::sleep_for(400ms);
  }
  return python_scan(payload, lexer, valid);
}

const TSLanguage* sleepy_python() {
  static TSLanguage copy = [] {
    const TSLanguage* python = grammar_for_name("python");
    TSLanguage language;
    std::memcpy(&language, python, sizeof language);  // python's ABI is 15: the whole layout
    python_scan = language.external_scanner.scan;
    language.external_scanner.scan = sleepy_scan;
    return language;
  }();
  return &copy;
}

TEST(ParseWorkBudget, AParseThatWaitsOnTheWallIsNotCutOff) {
  ASSERT_EQ(ts_language_abi_version(grammar_for_name("python")), 15u);
  const std::string text = python_functions(200, "sleepy");
  const ParseAttempt awake = try_parse_with_cached_parser("python", grammar_for_name("python"), text);
  ASSERT_TRUE(awake.tree);
  slept = false;
  ParseAttempt attempt = try_parse_with_cached_parser("python-sleepy", sleepy_python(), text, awake.work);
  EXPECT_TRUE(slept);
  ASSERT_TRUE(attempt.tree);
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(attempt.tree.get())));
  EXPECT_EQ(attempt.work, awake.work);
}

// ---- Memory ----

TEST(ParseMemoryBudget, AFloorPlusASmallMultipleOfTheText) {
  constexpr size_t kMiB = size_t{1} << 20;
  const std::pair<size_t, size_t> cases[] = {
      {0, 96 * kMiB},
      {100'000, 96 * kMiB + 3'200'000},
      // The largest changed file read: a dense one of 50 bytes per byte
      // still parses, one of 67 (nested Elixir modules) no longer does.
      {5'000'000, 96 * kMiB + 160'000'000},
      {SIZE_MAX / 8, kNoMemoryLimit},
  };
  for (const auto& [text, budget] : cases) EXPECT_EQ(parse_memory_budget(text), budget) << text;
}

// Also without an address-space limit the parses in flight share a bound.
TEST(ParseMemoryBudget, TheParsesInFlightShareABound) {
  EXPECT_LE(shared_parse_memory_limit(), kParsesInFlightLimit);
  EXPECT_EQ(kParsesInFlightLimit, size_t{512} << 20);
}

// Parses that each fit the bound of the parses in flight alone, but not
// together, all parse, on one thread or on several: past the bound a parse
// waits for room instead of failing, so whether a text parses does not
// depend on what else is parsed meanwhile. Every tree is kept until all have
// been parsed, so that the later parses find the bound full; when nothing
// in flight would give memory back, the parse waiting longest goes on alone.
TEST(ParseMemoryBudget, ParsesThatFitAloneAllParseTogether) {
  struct Row {
    int threads;
    int parses_per_thread;
  };
  const Row rows[] = {{1, 6}, {3, 2}, {6, 1}};
  // Each tree takes a few MiB (a dense Python text); six of them are well
  // past the bound.
  std::string text;
  for (int i = 0; i < 12000; ++i) text += "x" + std::to_string(i) + " = [1, 2]\n";
  {
    ParseAttempt alone = try_parse_with_cached_parser("python", grammar_for_name("python"), text);
    ASSERT_TRUE(alone.tree);
    ASSERT_GT(all_arenas_live_bytes(), size_t{3} << 20);
  }
  const ParsesInFlightLimitOverride bound(size_t{12} << 20);
  for (const Row& row : rows) {
    const int total = row.threads * row.parses_per_thread;
    std::vector<ParseAttempt> attempts(static_cast<size_t>(total));
    std::barrier all_parsed(row.threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < row.threads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < row.parses_per_thread; ++i)
          attempts[static_cast<size_t>(t * row.parses_per_thread + i)] =
              try_parse_with_cached_parser("python", grammar_for_name("python"), text);
        all_parsed.arrive_and_wait();
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < total; ++i) {
      const ParseAttempt& attempt = attempts[static_cast<size_t>(i)];
      EXPECT_TRUE(attempt.tree) << row.threads << " threads, parse " << i;
      EXPECT_EQ(attempt.failure, ParseFailure::None) << row.threads << " threads, parse " << i;
    }
  }
}

// Parses side by side that do not fit the bound together never throw work
// away: each parse begins once (counted by `parse_starts`), and none gives
// up what it did to make room for another. When every parse in flight
// waits, the one waiting longest goes on alone while the others wait with
// what they took, so the arenas pass the bound by no more than what that
// one parse adds (give or take their unreported steps). Each tree is
// dropped as soon as it is made.
TEST(ParseMemoryBudget, ParsesSideBySideAreNeverBegunAgain) {
  std::string text;
  for (int i = 0; i < 12000; ++i) text += "x" + std::to_string(i) + " = [1, 2]\n";
  constexpr int kThreads = 6;
  auto parse_rounds = [&](int threads, int rounds) {
    std::atomic<bool> done{false};
    std::atomic<size_t> peak{all_arenas_live_bytes()};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), all_arenas_live_bytes());
        std::this_thread::yield();
      }
    });
    std::vector<ParseFailure> failures(static_cast<size_t>(threads), ParseFailure::Stopped);
    std::vector<std::thread> parsing;
    for (int t = 0; t < threads; ++t) {
      parsing.emplace_back([&, t] {
        for (int round = 0; round < rounds; ++round)
          failures[static_cast<size_t>(t)] =
              try_parse_with_cached_parser("python", grammar_for_name("python"), text).failure;
      });
    }
    for (std::thread& thread : parsing) thread.join();
    done = true;
    sampler.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], ParseFailure::None) << t;
    return peak.load();
  };
  // A bound that two and a half parses fill.
  const size_t one = parse_rounds(1, 1);
  const size_t bound = one * 5 / 2;
  const ParsesInFlightLimitOverride override_bound(bound);
  const uint64_t starts_before = parse_starts();
  const size_t peak = parse_rounds(kThreads, 2);
  EXPECT_EQ(parse_starts() - starts_before, uint64_t{kThreads} * 2);
  // Past the bound by one parse going on alone, and less than half a parse
  // more: the report steps each arena holds back, and what the threads'
  // idle parsers keep.
  EXPECT_LE(peak, bound + one + one / 2) << "one parse alone: " << one;
}

// ---- The run ----

struct RunCase {
  const char* name;
  bool cancel;  // else the run's deadline has passed
  LimitReason reason;
};

const RunCase kRunCases[] = {
    {"cancelled", true, LimitReason::Cancelled},
    {"past its deadline", false, LimitReason::Deadline},
};

RunPtr stopped_run(const RunCase& c) {
  ResourceLimits limits = ResourceLimits::unlimited();
  if (!c.cancel) limits.max_wall_secs = 0;
  RunPtr run;
  if (c.cancel) {
    auto token = std::make_shared<CancelFlag>();
    CancelTokenScope scope(token);
    run = RunState::create(limits, RunState::kNoBudget);
    token->cancel();
  } else {
    run = RunState::create(limits, RunState::kNoBudget);
  }
  return run;
}

TEST(ParseRunStop, TheRunStopsTheCheckAndRecordsWhy) {
  for (const RunCase& c : kRunCases) {
    RunPtr run = stopped_run(c);
    ParseStopCheck check(UINT64_MAX, run);
    EXPECT_TRUE(check.should_stop()) << c.name;
    EXPECT_TRUE(check.stopped_by_run()) << c.name;
    EXPECT_TRUE(run->has_reason(c.reason)) << c.name;
  }
}

// The parse of a stopped run, on the caller's own stack and on a stack mapped
// for a caller with a small stack: no tree, nothing cached, and the same text
// parses once the run is gone.
TEST(ParseRunStop, AParseStopsWithTheCallersRunAndIsNotRemembered) {
  for (const bool small_stack : {false, true}) {
    for (const RunCase& c : kRunCases) {
      const std::string what = std::string(c.name) + (small_stack ? ", small stack" : "");
      const std::string text = python_functions(400, what.substr(0, 3) + (small_stack ? "s" : "b"));
      RunPtr run = stopped_run(c);
      ParseAttempt attempt;
      std::optional<ParseOutcome> rows = ParseOutcome::clean();
      std::vector<Fragment> fragments;
      auto work = [&] {
        CurrentRunGuard guard(run);
        attempt = try_parse_with_cached_parser("python", grammar_for_name("python"), text);
        rows = parse_error_rows("a.py", text);
        fragments = TreeSitterStrategy().parse(make_shared_text("a.py"), text);
      };
      if (small_stack) {
        testing_stack::run_on_small_stack(work);
      } else {
        work();
      }
      EXPECT_FALSE(attempt.tree) << what;
      EXPECT_EQ(attempt.failure, ParseFailure::RunStopped) << what;
      EXPECT_FALSE(rows.has_value()) << what;
      EXPECT_TRUE(fragments.empty()) << what;
      EXPECT_FALSE(parse_outcome_cache().get(content_hash(text)).has_value()) << what;
      // Without the run the text parses, and only now is its outcome kept.
      std::optional<ParseOutcome> later = parse_error_rows("a.py", text);
      ASSERT_TRUE(later.has_value()) << what;
      EXPECT_EQ(later->kind, ParseOutcome::Kind::Clean) << what;
      EXPECT_FALSE(TreeSitterStrategy().parse(make_shared_text("a.py"), text).empty()) << what;
    }
  }
}

}  // namespace
}  // namespace quorvel
