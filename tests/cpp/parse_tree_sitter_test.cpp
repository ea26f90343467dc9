// Tree-sitter parsing: the per-thread parsing primitive, syntax-error rows,
// the parse outcome cache, gap chunks, the tree-sitter strategy, and the
// limits of a parse's memory and of its scanners' time.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "parse_small_stack.h"
#include "parsers/grammars.h"
#include "parsers/grammars_internal.h"
#include "parsers/line_cover.h"
#include "parsers/line_list.h"
#include "parsers/parse_caches.h"
#include "parsers/scan_guard.h"
#include "parsers/scan_guard_internal.h"
#include "parsers/syntax.h"
#include "parsers/tree_sitter_strategy.h"
#include "parsers/tree_sitter_strategy_internal.h"
#include "parsers/ts_alloc_internal.h"

namespace quorvel {
namespace {

std::string numbered_lines(uint32_t count, std::initializer_list<uint32_t> blank_lines = {}) {
  std::string text;
  for (uint32_t line = 1; line <= count; ++line) {
    bool blank = false;
    for (uint32_t b : blank_lines) blank = blank || b == line;
    if (line > 1) text += "\n";
    if (!blank) text += "value_" + std::to_string(line) + " = " + std::to_string(line);
  }
  return text;
}

// "Clean", "Failed", "OutOfMemory", or "Errors" and the lines; "none" for no
// outcome.
std::string describe(const std::optional<ParseOutcome>& outcome) {
  if (!outcome) return "none";
  static const char* names[] = {"Clean", "Errors", "Failed", "OutOfMemory"};
  std::string text = names[static_cast<int>(outcome->kind)];
  for (uint32_t line : outcome->error_lines) text += " " + std::to_string(line);
  return text;
}

std::vector<std::pair<uint32_t, uint32_t>> spans(const std::vector<Fragment>& fragments) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const Fragment& f : fragments) out.emplace_back(f.start_line(), f.end_line());
  return out;
}

std::optional<ParseOutcome> cached_outcome(std::string_view content) {
  return parse_outcome_cache().get(content_hash(content));
}

TreePtr parse_as(std::string_view key, std::string_view text) {
  return parse_with_cached_parser(key, grammar_for_name(key), text);
}

// ---- parse_with_cached_parser ----

TEST(ParseCachedParser, ParsesWholeTextsPerGrammar) {
  TreePtr tree = parse_as("python", "def f():\n    return 1\n");
  ASSERT_TRUE(tree);
  EXPECT_STREQ(ts_node_type(ts_tree_root_node(tree.get())), "module");
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree.get())));
  // The same thread's parser serves the next text of the grammar from scratch.
  TreePtr second = parse_as("python", "class A:\n    pass\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(ts_node_end_point(ts_tree_root_node(second.get())).row, 2u);
}

TEST(ParseCachedParser, NoGrammarGivesNoTree) { EXPECT_FALSE(parse_with_cached_parser("python", nullptr, "x = 1\n")); }

TEST(ParseCachedParser, ReusedKeyWithAnotherGrammarParsesWithThatGrammar) {
  ASSERT_TRUE(parse_as("python", "x = 1\n"));
  // Same key, other tables: the parser is rebound rather than misused.
  TreePtr tree = parse_with_cached_parser("python", grammar_for_name("json"), "{\"a\": 1}");
  ASSERT_TRUE(tree);
  EXPECT_STREQ(ts_node_type(ts_tree_root_node(tree.get())), "document");
}

// A race test: it shows a fault only when workers race on the parser cache.
TEST(ParseCachedParser, ParsesConcurrentlyOnWorkerThreads) {
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"python", "def f(x):\n    return x\n"},
      {"rust", "fn main() { let x = 1; }\n"},
      {"go", "package main\nfunc main() {}\n"},
      {"javascript", "function f() { return `a${b}`; }\n"},
      {"kotlin", "fun main() { println(1) }\n"},
      {"yaml", "a:\n  b: 1\n"},
  };
  std::atomic<int> failures{0};
  tbb::parallel_for(0, 600, [&](int i) {
    const auto& [key, text] = inputs[static_cast<size_t>(i) % inputs.size()];
    TreePtr tree = parse_as(key, text);
    if (!tree || ts_node_has_error(ts_tree_root_node(tree.get()))) failures.fetch_add(1);
  });
  EXPECT_EQ(failures.load(), 0);
}

// ---- syntax_error_rows ----

TEST(ParseErrorRows, CleanTree) {
  TreePtr tree = parse_as("python", "x = 1\n");
  ASSERT_TRUE(tree);
  EXPECT_EQ(describe(syntax_error_rows(tree.get())), "Clean");
}

TEST(ParseErrorRows, FirstThreeDistinctLinesAscending) {
  // Stray closing brackets on lines 5 (twice), 9, 12 and 40.
  std::vector<std::string> lines(45, "x = 1");
  lines[4] = ") = 1; y = )";
  lines[8] = "z = )";
  lines[11] = "w = ]";
  lines[39] = "v = }";
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  TreePtr tree = parse_as("python", text);
  ASSERT_TRUE(tree);
  EXPECT_EQ(describe(syntax_error_rows(tree.get())), "Errors 5 9 12");
}

TEST(ParseErrorRows, MissingNodesCount) {
  TreePtr tree = parse_as("javascript", "function f() {\n  return (1 + 2;\n}\n");
  ASSERT_TRUE(tree);
  ParseOutcome outcome = syntax_error_rows(tree.get());
  ASSERT_EQ(outcome.kind, ParseOutcome::Kind::Errors);
  ASSERT_FALSE(outcome.error_lines.empty());
  EXPECT_LE(outcome.error_lines.size(), 3u);
}

// ---- gap chunks ----

TEST(ParseGapChunks, LongRunIsCutAtBlankLinesNearEveryTwentyLines) {
  const std::string text = numbered_lines(75, {18, 27});
  const LineList lines = line_list(text);
  const auto chunks = gap_chunks(make_shared_text("a.py"), lines, {});
  // 1..27 is cut at the blank line 27 (the last blank within ten lines of
  // line 20) and trimmed; the rest has no blank line and is cut at 20 lines.
  EXPECT_EQ(spans(chunks), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 26}, {28, 47}, {48, 67}, {68, 75}}));
  for (const Fragment& chunk : chunks) {
    EXPECT_EQ(chunk.kind, FragmentKind::Chunk);
    EXPECT_FALSE(chunk.label.has_value());
    EXPECT_EQ(chunk.token_count, 0u);
  }
}

TEST(ParseGapChunks, ThirtyLinesAreOneChunkThirtyOneAreCut) {
  struct Case {
    uint32_t lines;
    std::vector<std::pair<uint32_t, uint32_t>> expected;
  };
  const std::vector<Case> cases = {
      {30, {{1, 30}}},
      {31, {{1, 20}, {21, 31}}},
  };
  for (const Case& c : cases) {
    const std::string text = numbered_lines(c.lines);
    EXPECT_EQ(spans(gap_chunks(make_shared_text("a.py"), line_list(text), {})), c.expected) << c.lines;
  }
}

TEST(ParseGapChunks, CoveredLinesSplitRunsAndBlankEdgesAreTrimmed) {
  const std::string text = numbered_lines(12, {4, 9});
  const std::vector<std::pair<uint32_t, uint32_t>> covered = {{5, 7}};
  const auto chunks = gap_chunks(make_shared_text("a.py"), line_list(text), covered);
  EXPECT_EQ(spans(chunks), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 3}, {8, 12}}));
  EXPECT_EQ(*chunks[0].content, "value_1 = 1\nvalue_2 = 2\nvalue_3 = 3\n");
  EXPECT_EQ(*chunks[1].content, "value_8 = 8\n\nvalue_10 = 10\nvalue_11 = 11\nvalue_12 = 12\n");
}

TEST(ParseGapChunks, CarriageReturnsStayAndLoneCarriageReturnIsBlank) {
  const std::string text = "a = 1\r\n\r\nb = 2\r\n";
  const std::vector<std::pair<uint32_t, uint32_t>> covered = {{3, 3}};
  const auto chunks = gap_chunks(make_shared_text("a.py"), line_list(text), covered);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].start_line(), 1u);
  EXPECT_EQ(chunks[0].end_line(), 1u);
  EXPECT_EQ(*chunks[0].content, "a = 1\r\n");
}

// ---- TreeSitterStrategy ----

TEST(ParseStrategy, AcceptsFilesWithALanguageRow) {
  TreeSitterStrategy strategy;
  struct Case {
    const char* path;
    const char* content;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"src/a.py", "x = 1\n", true},
      {"README.md", "# Title\n", false},
      {"include/util.h", "class Widget {\n};\n", true},
      {"i18n/app_de.ts", "<?xml version=\"1.0\"?>\n<TS/>\n", false},
      {"lib/thing.m", "function y = f(x)\n", false},
      {"Makefile", "all:\n\techo\n", true},
      {"Dockerfile", "FROM x\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(strategy.can_parse(c.path, c.content), c.accepted) << c.path;
}

TEST(ParseStrategy, EmptyFileYieldsNothing) {
  TreeSitterStrategy strategy;
  EXPECT_TRUE(strategy.parse(make_shared_text("empty.py"), "").empty());
  EXPECT_EQ(describe(cached_outcome("")), "Clean");
}

TEST(ParseStrategy, WalkFragmentsThenGapChunks) {
  const std::string text =
      "import os\n"
      "\n"
      "class Store:\n"
      "    def get(self):\n"
      "        return 1\n"
      "\n"
      "    limit = 3\n"
      "\n"
      "    def put(self, x):\n"
      "        return x\n"
      "\n"
      "print(Store())\n";
  TreeSitterStrategy strategy;
  const auto fragments = strategy.parse(make_shared_text("store.py"), text);
  ASSERT_EQ(fragments.size(), 6u);
  // The class is reduced to its header; its methods are fragments of their own.
  EXPECT_EQ(fragments[0].kind, FragmentKind::Class);
  EXPECT_EQ(fragments[0].label, "Store");
  EXPECT_EQ(spans(fragments), (std::vector<std::pair<uint32_t, uint32_t>>{
                                  {3, 3}, {4, 5}, {9, 10}, {1, 1}, {7, 7}, {12, 12}}));
  for (size_t i = 3; i < fragments.size(); ++i) {
    EXPECT_EQ(fragments[i].kind, FragmentKind::Chunk);
    EXPECT_FALSE(fragments[i].label.has_value());
  }
  EXPECT_EQ(*fragments[4].content, "    limit = 3\n");
  EXPECT_EQ(describe(cached_outcome(text)), "Clean");
}

TEST(ParseStrategy, SyntaxErrorsStillFragmentAndAreRecorded) {
  const std::string text = "def ok():\n    return 1\n\ndef broken(:\n    pass\n";
  TreeSitterStrategy strategy;
  const auto fragments = strategy.parse(make_shared_text("broken.py"), text);
  EXPECT_FALSE(fragments.empty());
  auto outcome = cached_outcome(text);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, ParseOutcome::Kind::Errors);
}

TEST(ParseStrategy, IdenticalContentSharesOneCacheEntry) {
  const std::string text = "fn shared() {}\n";
  parse_outcome_cache().put(content_hash(text), ParseOutcome::errors({99}));
  TreeSitterStrategy strategy;
  strategy.parse(make_shared_text("a.rs"), text);
  EXPECT_EQ(describe(cached_outcome(text)), "Clean");  // the later store replaces the earlier
  strategy.parse(make_shared_text("b/c.rs"), text);
  EXPECT_EQ(describe(cached_outcome(text)), "Clean");
}

// A category file is Objective-C, not MATLAB, and its interface and
// implementation are class fragments labelled by the class they extend.
TEST(ParseStrategy, ObjectiveCCategoryFileBecomesClassFragments) {
  const std::string text =
      "#import \"NSString+Trim.h\"\n"
      "@implementation NSString (Trim)\n"
      "- (NSString *)trimmed {\n"
      "  return self;\n"
      "}\n"
      "@end\n";
  TreeSitterStrategy strategy;
  const auto fragments = strategy.parse(make_shared_text("Sources/NSString+Trim.m"), text);
  std::vector<std::string> got;
  for (const Fragment& f : fragments) {
    got.push_back(std::string(fragment_kind_text(f.kind)) + " " + f.label.value_or("-") + " " +
                  std::to_string(f.start_line()) + "-" + std::to_string(f.end_line()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"class NSString 2-2", "function trimmed 3-5", "chunk - 1-1", "chunk - 6-6"}));
}

TEST(ParseStrategy, SniffedHeaderUsesTheCppGrammar) {
  const std::string text = "namespace app {\nclass Widget {\n public:\n  int size() const;\n};\n}\n";
  TreeSitterStrategy strategy;
  const auto fragments = strategy.parse(make_shared_text("include/widget.h"), text);
  ASSERT_FALSE(fragments.empty());
  bool has_class = false;
  for (const Fragment& f : fragments) has_class = has_class || (f.kind == FragmentKind::Class && f.label == "Widget");
  EXPECT_TRUE(has_class);
  EXPECT_EQ(describe(cached_outcome(text)), "Clean");
}

TEST(ParseStrategy, DeeplyNestedFilesDoNotExhaustTheStack) {
  struct Case {
    const char* path;
    std::string text;
  };
  std::vector<Case> cases;
  std::string py = "def f():\n    return ";
  py.append(100000, '[');
  py.append(100000, ']');
  cases.push_back({"deep.py", py + "\n"});
  // 10,000 levels: deep enough for the small stack, and parsed well within
  // the per-parse time limit on two loaded cores (20,000 came near it).
  std::string html;
  for (int i = 0; i < 10000; ++i) html += "<div>";
  html += "<script>function f() {}</script>";
  for (int i = 0; i < 10000; ++i) html += "</div>";
  cases.push_back({"deep.html", html + "\n"});
  for (const Case& c : cases) {
    size_t count = 0;
    testing_stack::run_on_small_stack(
        [&] { count = TreeSitterStrategy().parse(make_shared_text(c.path), c.text).size(); });
    EXPECT_GT(count, 0u) << c.path;
    EXPECT_NE(describe(cached_outcome(c.text)), "Failed") << c.path;
  }
}

TEST(ParseStrategy, ParseCutOffByItsWorkBudgetRecordsFailed) {
  // Swift's scanner reads a run of "#" to its end from every byte it is
  // called at: quadratic work, far past the text's budget.
  const std::string text(100000, '#');
  TreeSitterStrategy strategy;
  bool over_budget = false;
  EXPECT_TRUE(strategy.parse_noting_budget(make_shared_text("slow.swift"), text, over_budget).empty());
  EXPECT_TRUE(over_budget);
  EXPECT_EQ(describe(cached_outcome(text)), "Failed");
  // The thread's parser was reset and serves the next file normally.
  const std::string next = "func f() -> Int { return 1 }\n";
  EXPECT_FALSE(strategy.parse(make_shared_text("ok.swift"), next).empty());
  EXPECT_EQ(describe(cached_outcome(next)), "Clean");
}

// ---- Memory of a parse ----

// Groovy's parse of "A<A<A<..." takes memory that grows with the square of
// the text: gigabytes for 40 KB.
std::string groovy_generics(size_t pairs) {
  std::string text;
  for (size_t i = 0; i < pairs; ++i) text += "A<";
  return text + "\n";
}

// Bytes the C library has handed out and not taken back.
size_t malloc_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(ParseMemory, AParseOverItsBudgetFailsAndGivesBackWhatItTook) {
  const std::string text = groovy_generics(20000);
  ASSERT_LT(parse_memory_budget(text.size()), size_t{1} << 30);
  // A first parse on this thread makes the parser and its lasting parts.
  ASSERT_TRUE(parse_as("groovy", "class A {}\n"));
  const size_t before = malloc_in_use();
  const size_t arenas_before = all_arenas_live_bytes();
  for (int round = 0; round < 3; ++round) {
    ParseAttempt attempt = try_parse_with_cached_parser("groovy", grammar_for_name("groovy"), text);
    EXPECT_FALSE(attempt.tree);
    EXPECT_EQ(attempt.failure, ParseFailure::OverBudget);
    // Each failed parse took its whole budget (tens of MiB); none of it stays.
    EXPECT_LT(malloc_in_use(), before + (size_t{8} << 20)) << "round " << round;
    EXPECT_LT(all_arenas_live_bytes(), arenas_before + (size_t{8} << 20)) << "round " << round;
  }
  // The discarded parser's successor parses the next file of the grammar.
  TreePtr next = parse_as("groovy", "class A {\n  def f() {\n    1\n  }\n}\n");
  ASSERT_TRUE(next);
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(next.get())));
}

TEST(ParseMemory, AFileOverItsBudgetIsLeftToTheNextParserAndRecorded) {
  const std::string text = "class Build {\n  def run() { 1 }\n}\n" + groovy_generics(20000);
  EXPECT_TRUE(TreeSitterStrategy().parse(make_shared_text("build.gradle"), text).empty());
  EXPECT_EQ(describe(cached_outcome(text)), "OutOfMemory");
  // Status reporting answers from the cache.
  EXPECT_EQ(describe(parse_error_rows("build.gradle", text)), "OutOfMemory");
}

TEST(ParseMemory, OnlyLastingFailuresAreCached) {
  struct Case {
    ParseFailure failure;
    const char* outcome;
    bool cached;
  };
  const Case cases[] = {
      {ParseFailure::Stopped, "Failed", true},
      // The text's own work budget: the same on every machine.
      {ParseFailure::OverWork, "Failed", true},
      {ParseFailure::NoParser, "Failed", true},
      {ParseFailure::OverBudget, "OutOfMemory", true},
      // The process ran short: the same text may parse later.
      {ParseFailure::OutOfMemory, "OutOfMemory", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string content = "memory case " + std::to_string(n++) + "\n";
    ParseAttempt attempt{nullptr, c.failure};
    EXPECT_EQ(describe(record_parse_outcome(content, attempt)), c.outcome);
    EXPECT_EQ(describe(cached_outcome(content)), c.cached ? c.outcome : "none") << c.outcome;
  }
}

// Trees deleted on another thread than the one that parsed them: the blocks
// go back to the parsing thread's arena, which frees them when it next
// parses; a tree that outlives its thread takes its arena with it. Nothing is
// kept either way, also while the owner parses and frees side by side.
TEST(ParseMemory, TreesDeletedOnOtherThreadsGiveTheirMemoryBack) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "def f" + std::to_string(i) + "(x):\n    return [x, x + 1]\n";
  ASSERT_TRUE(parse_as("python", text));
  ParseArena* arena = parse_arena_of(parse_as("python", text).get());
  ASSERT_NE(arena, nullptr);
  const size_t idle = parse_arena_live_bytes(arena);
  const size_t before = malloc_in_use();

  for (int round = 0; round < 3; ++round) {
    std::vector<TreePtr> trees;
    for (int i = 0; i < 20; ++i) trees.push_back(parse_as("python", text));
    ASSERT_GT(parse_arena_live_bytes(arena), idle);
    // Deleted elsewhere while this thread goes on parsing.
    std::thread other([&] { trees.clear(); });
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(parse_as("python", text));
    other.join();
    ASSERT_TRUE(parse_as("python", text));
    EXPECT_EQ(parse_arena_live_bytes(arena), idle) << "round " << round;
    EXPECT_LT(malloc_in_use(), before + (size_t{4} << 20)) << "round " << round;
  }

  // Trees of a thread that has ended, deleted here.
  for (int round = 0; round < 3; ++round) {
    std::vector<TreePtr> trees;
    std::thread parser([&] {
      for (int i = 0; i < 20; ++i) trees.push_back(parse_as("python", text));
    });
    parser.join();
    ASSERT_EQ(trees.size(), 20u);
    for (const TreePtr& tree : trees) ASSERT_FALSE(ts_node_has_error(ts_tree_root_node(tree.get())));
    trees.clear();
    EXPECT_LT(malloc_in_use(), before + (size_t{4} << 20)) << "round " << round;
  }
}

// Parses `nested` under an address-space limit of what the process maps now
// plus 400 MiB, and exits 0 when the parse failed alone and left nothing
// behind.
[[noreturn]] void parse_under_address_space_limit(const std::string& nested) {
  size_t mapped_kib = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) mapped_kib = std::stoul(line.substr(7));
  struct rlimit limit {};
  limit.rlim_cur = static_cast<rlim_t>(mapped_kib) * 1024 + (rlim_t{400} << 20);
  limit.rlim_max = RLIM_INFINITY;
  if (mapped_kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
  if (!TreeSitterStrategy().parse(make_shared_text("deep.py"), nested).empty()) std::exit(3);
  // The shortage says nothing lasting about the text.
  if (cached_outcome(nested)) std::exit(4);
  if (!parse_as("python", "def f():\n    return 1\n")) std::exit(5);
  std::exit(0);
}

// Under an address-space limit the C library's own allocations abort the
// process when they fail, so the parses of the process stop well before the
// room runs out: a nested expression that needs more than a gigabyte fails
// alone and the process goes on. Run in a child so the limit stays there.
TEST(ParseMemory, UnderAnAddressSpaceLimitTheParseFailsAndTheProcessGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string nested = "x = ";
  nested.append(1000000, '[');
  nested.append(1000000, ']');
  nested += "\n";
  EXPECT_EXIT(parse_under_address_space_limit(nested), ::testing::ExitedWithCode(0), "");
}

size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) << 10;
  return 0;
}

// Grows what the process maps with memory it no longer uses, as earlier
// work leaves it: 256 MiB freed below a block still in use, and six threads
// at once that allocated and freed 8 MiB each (each thread's arena reserves
// a heap of 64 MiB). Exits 0 when what the process maps less what the C
// library keeps for reuse grew by no more than 48 MiB.
[[noreturn]] void map_memory_no_longer_used() {
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr size_t kBlock = 4000;
  const size_t mapped_before = mapped_bytes();
  const size_t rest_before = mapped_before - malloc_reusable_bytes();
  auto allocate = [](size_t bytes) {
    std::vector<char*> blocks(bytes / kBlock);
    for (char*& block : blocks) {
      block = static_cast<char*>(std::malloc(kBlock));
      if (block == nullptr) std::exit(2);
      *block = 1;
    }
    return blocks;
  };
  std::vector<char*> freed = allocate(256 * kMiB);
  for (size_t i = 0; i + 1 < freed.size(); ++i) std::free(freed[i]);
  std::atomic<int> allocated{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      std::vector<char*> blocks = allocate(8 * kMiB);
      ++allocated;
      while (allocated < 6) std::this_thread::yield();
      for (char* block : blocks) std::free(block);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The history took address space...
  if (mapped_bytes() < mapped_before + 256 * kMiB + 3 * 64 * kMiB) std::exit(3);
  // ...but not what the rest of the process uses, give or take the stacks
  // of ended threads that the C library keeps (up to 40 MiB).
  if (mapped_bytes() - malloc_reusable_bytes() > rest_before + 48 * kMiB) std::exit(4);
  std::free(freed.back());
  std::exit(0);
}

// The parses' room under an address-space limit leaves out what the C
// library keeps mapped for reuse, so that the files parsed do not depend
// on what the process did before. In a fresh child, whose threads make new
// arenas.
TEST(ParseMemory, MemoryTheCLibraryKeepsForReuseIsNotCountedAsUsed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(map_memory_no_longer_used(), ::testing::ExitedWithCode(0), "");
}

// ---- Scanners under the parse's deadline ----

// A text per grammar with an external scanner that makes the scanner work:
// indentation, heredocs, raw and interpolated strings, nested comments.
const std::map<std::string, std::string>& scanner_samples() {
  static const std::map<std::string, std::string> samples = {
      {"python", "class A:\n    def f(self, x):\n        if x:\n            return f\"{x!r} {'s'}\"\n"
                 "        '''doc\n        string'''\n    # note\n\n    y = [\n        1,\n    ]\n"},
      {"javascript", "const s = `a${b + `c${d}`}e`;\n/* c */ let r = /x[/]y/g\nf()\n"},
      {"jsx", "const e = <div a=\"1\">{`t${x}`} text</div>;\n"},
      {"typescript", "let s: string = `a${b}`;\ntype T<U> = U extends string ? `x${U}` : never\n"},
      {"tsx", "const e = <T,>(x: T) => <b>{x}</b>;\n"},
      {"rust", "fn f() -> &'static str {\n    /* a /* nested */ b */\n    r#\"raw \"q\" s\"#\n}\n"},
      {"cpp", "auto s = R\"x(raw )\" text)x\";\nint f() { return 1; }\n"},
      {"ruby", "x = <<~EOS\n  line #{y}\n  EOS\nw = %w[a b]\ndef f = puts(\"#{x}\")\n"},
      {"c_sharp", "var s = $\"a{b}c\";\nvar r = \"\"\"\n  raw\n  \"\"\";\nclass A { }\n"},
      {"php", "<?php\n$s = <<<EOT\nhello $name\nEOT;\necho \"a{$b}\";\n?>\n<p>text</p>\n"},
      {"scala", "object A:\n  def f(x: Int) =\n    s\"v=$x ${x + 1}\"\n  val y = 1\n"},
      {"swift", "let s = #\"raw \"q\" \\#(x)\"#\nlet m = \"\"\"\n  multi \\(y)\n  \"\"\"\nfunc f() {}\n"},
      {"kotlin", "fun f(x: Int) = \"v=$x ${x + 1}\"\nval s = \"\"\"\n  raw\n\"\"\"\nclass A\n"},
      {"bash", "cat <<EOF\nline $x\nEOF\ny=$(echo \"a ${b}\")\nif [[ $y == a* ]]; then echo ok; fi\n"},
      {"css", "a > b:hover, .c d { color: red; }\n@media (max-width: 1px) { e f { margin: 0 } }\n"},
      {"haskell", "module A where\nf :: Int -> Int\nf x = y\n  where\n    y = x {- c {- n -} -}\n"},
      {"elixir", "defmodule A do\n  @doc \"\"\"\n  doc #{x}\n  \"\"\"\n  def f, do: ~r/a#{b}/\nend\n"},
      {"lua", "local s = [==[\nlong ]] string\n]==]\n--[[ block\ncomment ]]\nfunction f() return s end\n"},
      {"r", "s <- r\"(raw \"q\")\"\nf <- function(x) {\n  x + 1 # c\n}\n"},
      {"ocaml", "let s = {|quoted|} (* a (* nested *) b *)\nlet f x = \"s\" ^ x\n"},
      {"ocaml_interface", "val s : string (* a (* nested *) b *)\nexternal f : int -> int = \"f\"\n"},
      {"julia", "s = \"\"\"\n  multi $(x)\n  \"\"\"\nc = `echo $y`\nfunction f(x) x end\n"},
      {"nix", "{ a = ''\n    indented ${b} ''$\n  '';\n  c = \"s${d}\";\n}\n"},
      {"dart", "String f(int x) => 'v=$x ${x + 1}';\nvar r = r'raw';\nclass A {}\n"},
      {"svelte", "<script>\n  let x = 1;\n</script>\n{#if x}\n  <p>{x}</p>\n{:else}\n  <b>no</b>\n{/if}\n"},
      {"hcl", "resource \"a\" \"b\" {\n  s = <<EOT\n  hello ${var.x}\nEOT\n  t = \"%{if c}y%{endif}\"\n}\n"},
      {"html", "<!-- c --><div a=b>text<script>if (a < b) {}</script><style>p { }</style><p>x</div>\n"},
      {"yaml", "a:\n  - b: |\n      block\n      text\n  - c: >-\n      folded\n\"k\": [1, {d: e}]\n"},
      {"erlang", "-module(a).\nf(X) -> ~\"sigil\",\n  \"s\" ++ X. % c\n"},
      {"cmake", "set(A [==[bracket ]] arg]==])\n#[[ block\ncomment ]]\nif(X)\n  message(\"${A}\")\nendif()\n"},
  };
  return samples;
}

// The S-expression of a tree; empty without one.
std::string sexp(const TSTree* tree) {
  if (tree == nullptr) return "";
  char* text = ts_node_string(ts_tree_root_node(tree));
  std::string out(text);
  free_tree_sitter_block(text);
  return out;
}

// A parse with a plain tree-sitter parser: no deadline, so the scanners run
// as the grammar wrote them.
std::string unguarded_sexp(const TSLanguage* language, const std::string& text) {
  TSParser* parser = ts_parser_new();
  EXPECT_TRUE(ts_parser_set_language(parser, language));
  TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  std::string out = sexp(tree);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return out;
}

TEST(ParseScanGuard, EveryGrammarWithAScannerIsGuarded) {
  std::set<std::string> guarded;
  for (const GrammarEntry& entry : language_grammars())
    if (has_scan_guard(entry.language)) guarded.emplace(entry.name);
  // The grammars that the build compiles with a scanner source.
  const std::set<std::string> with_scanner = {
      "python", "javascript", "jsx",   "typescript", "tsx",   "rust",  "cpp",  "ruby", "c_sharp", "php",
      "scala",  "swift",      "kotlin", "bash",      "css",   "haskell", "elixir", "lua", "r",     "ocaml", "ocaml_interface",
      "julia",  "nix",        "dart",  "svelte",     "hcl",   "html",  "yaml", "erlang", "cmake"};
  EXPECT_EQ(guarded, with_scanner);
  std::set<std::string> sampled;
  for (const auto& [name, text] : scanner_samples()) sampled.insert(name);
  EXPECT_EQ(sampled, with_scanner);
}

TEST(ParseScanGuard, GuardedScannersBuildTheSameTrees) {
  for (const auto& [name, text] : scanner_samples()) {
    const TSLanguage* language = grammar_for_name(name);
    ASSERT_NE(language, nullptr) << name;
    TreePtr guarded = parse_as(name, text);
    ASSERT_TRUE(guarded) << name;
    EXPECT_EQ(sexp(guarded.get()), unguarded_sexp(language, text)) << name;
  }
}

TEST(ParseScanGuard, AScannerCalledPastTheWorkBudgetEndsTheParse) {
  // Each sample is a few dozen parser steps, fewer than the progress callback
  // waits for; only the scanner asks, and its first ask is past a budget of
  // no steps.
  for (const auto& [name, text] : scanner_samples()) {
    ParseAttempt late = try_parse_with_cached_parser(name, grammar_for_name(name), text, 0);
    EXPECT_FALSE(late.tree) << name;
    EXPECT_EQ(late.failure, ParseFailure::OverWork) << name;
  }
  // A grammar without a scanner finishes such a text before its first check.
  EXPECT_TRUE(try_parse_with_cached_parser("go", grammar_for_name("go"), "package a\n", 0).tree);
}

TEST(ParseScanGuard, AScannerThatReadsToTheEndFromEveryByteStopsAtTheBudget) {
  // In error recovery tree-sitter calls the scanner once per skipped byte, and
  // Swift's reads the whole run of "#" each time: quadratic, past a minute for
  // this text without the guard. The scanner's reads are steps of the
  // parse's work, so its budget ends it.
  const std::string text(100000, '#');
  ParseAttempt attempt = try_parse_with_cached_parser("swift", grammar_for_name("swift"), text);
  EXPECT_FALSE(attempt.tree);
  EXPECT_EQ(attempt.failure, ParseFailure::OverWork);
  EXPECT_GT(attempt.work, parse_work_budget(text.size()));
  EXPECT_LE(attempt.work, parse_work_budget(text.size()) + kParserAskSteps);
  // The thread's parser was reset and parses the next text whole.
  TreePtr next = parse_as("swift", "func f() -> Int { return 1 }\n");
  ASSERT_TRUE(next);
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(next.get())));
}

}  // namespace
}  // namespace quorvel
