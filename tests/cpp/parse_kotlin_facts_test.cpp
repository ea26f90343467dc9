// Kotlin facts: the process-wide memo that the tree-sitter strategy fills,
// memos of their own (clearing when full, replacement, the broken state,
// concurrent callers), the package and import facts, and the two lookups over
// the records.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "facts/kotlin/kotlin_facts.h"
#include "facts/kotlin/kotlin_facts_internal.h"
#include "parsers/grammars.h"
#include "parsers/parse_caches.h"
#include "parsers/tree_sitter_strategy.h"
#include "resource/cancel.h"
#include "resource/run_state.h"

namespace quorvel {
namespace {

// Checks how Kotlin facts are built, memoised by text content and searched. Calls to kotlin_facts
// look in a memo first and parse on a miss, while kotlin_facts_from_tree builds from a given tree
// and stores the result. Tests that name no memo share the process-wide one, so they compare sizes
// before and after or use texts of their own; the others create a small KotlinFactsMemo. Pointer
// equality tells a hit from a rebuild. The two lookups run on records made by hand, without
// parsing.
const char* kSource =
    "package com.example.`data`\n"
    "\n"
    "import kotlin.collections.List\n"
    "import com.example.repo.*\n"
    "import com.example.util.Helper as H\n"
    "\n"
    "class Store {\n"
    "    fun load(): Int = 1\n"
    "}\n";

TEST(KotlinFacts, PackageAndImports) {
  auto facts = kotlin_facts(kSource);
  ASSERT_TRUE(facts);
  // The outer optional says whether facts could be had at all; the inner pointer leads to the
  // shared record.
  const KotlinFacts& f = **facts;
  // The backticks around data in the source are not part of the name.
  EXPECT_EQ(f.package_name, "com.example.data");
  ASSERT_EQ(f.imports.size(), 3u);
  EXPECT_EQ(f.imports[0].path, "kotlin.collections.List");
  EXPECT_FALSE(f.imports[0].is_wildcard);
  EXPECT_EQ(f.imports[0].line, 3u);
  EXPECT_EQ(f.imports[1].path, "com.example.repo");
  EXPECT_TRUE(f.imports[1].is_wildcard);
  EXPECT_EQ(f.imports[2].path, "com.example.util.Helper");
  EXPECT_EQ(f.imports[2].alias, "H");
  EXPECT_EQ(f.imports[2].line, 5u);
}

// Empty input is a success with an empty record, distinct from the nullopt that a stopped parse
// gives.
TEST(KotlinFacts, EmptyTextHasNoFacts) {
  auto facts = kotlin_facts("");
  ASSERT_TRUE(facts);
  EXPECT_FALSE((*facts)->package_name.has_value());
  EXPECT_TRUE((*facts)->imports.empty());
  EXPECT_TRUE((*facts)->declarations.empty());
  EXPECT_TRUE((*facts)->references.empty());
}

TEST(KotlinFacts, FragmentingFillsTheMemoAndIdenticalTextsShareFacts) {
  // The added comment line makes the text differ from kSource, which another test may already have
  // stored; a stored text would not make the memo grow.
  const std::string text = std::string(kSource) + "// fragmented first\n";
  const size_t before = kotlin_facts_memo_size();
  TreeSitterStrategy().parse(make_shared_text("src/Store.kt"), text);
  const size_t after = kotlin_facts_memo_size();
  // The second case covers an insertion that finds the memo full: it is emptied first and then
  // holds just this entry.
  EXPECT_TRUE(after == before + 1 || after == 1) << before << " -> " << after;
  auto first = kotlin_facts(text);
  // The copy lies at another address, so a shared result shows that the key is the content.
  auto second = kotlin_facts(std::string(text));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
}

TEST(KotlinFacts, MemoEmptiesWhenAnInsertionFindsItFull) {
  TreePtr tree = parse_with_cached_parser("kotlin", grammar_for_name("kotlin"), "package a\n");
  ASSERT_TRUE(tree);
  // Distinct texts (the facts are built from the same small tree) until the
  // memo holds its 8192 entries; the next insertion starts it again.
  for (int i = 0; kotlin_facts_memo_size() < 8192 && i < 20000; ++i) {
    // Storing needs no parse here, which keeps thousands of insertions cheap. The bound on i ends
    // the loop even if the size never reaches the limit.
    kotlin_facts_from_tree(tree.get(), "package a\n// " + std::to_string(i) + "\n");
  }
  ASSERT_EQ(kotlin_facts_memo_size(), 8192u);
  kotlin_facts_from_tree(tree.get(), "package a\n// one more\n");
  EXPECT_EQ(kotlin_facts_memo_size(), 1u);
}

TEST(KotlinFacts, LocalMemoSharesByContentAndEmptiesWhenFull) {
  // With room for 3, A, B and C fill it; D empties it and leaves 1 entry; asking for A again makes
  // 2.
  KotlinFactsMemo memo(3);
  auto a = kotlin_facts("class A\n", memo);
  auto again = kotlin_facts(std::string("class A\n"), memo);
  ASSERT_TRUE(a && again);
  EXPECT_EQ(a->get(), again->get());  // a hit: no second walk
  ASSERT_EQ((*a)->declarations.size(), 1u);
  ASSERT_TRUE(kotlin_facts("class B\n", memo));
  ASSERT_TRUE(kotlin_facts("class C\n", memo));
  EXPECT_EQ(memo.size(), 3u);
  ASSERT_TRUE(kotlin_facts("class D\n", memo));
  EXPECT_EQ(memo.size(), 1u);
  // A is gone with the rest: asking again builds new facts.
  auto rebuilt = kotlin_facts("class A\n", memo);
  ASSERT_TRUE(rebuilt);
  // The pointer a still owns the old record, so its address cannot be reused and the inequality
  // really means a new build.
  EXPECT_NE(rebuilt->get(), a->get());
  EXPECT_EQ(memo.size(), 2u);
}

// Building from a tree does not consult the memo: each call makes a new record, and the later one
// takes over the entry for that text.
TEST(KotlinFacts, StoringTheSameTextReplacesTheEntry) {
  KotlinFactsMemo memo(8);
  const std::string text = "fun f() = 1\n";
  TreePtr tree = parse_with_cached_parser("kotlin", grammar_for_name("kotlin"), text);
  ASSERT_TRUE(tree);
  KotlinFactsPtr first = kotlin_facts_from_tree(tree.get(), text, memo);
  KotlinFactsPtr second = kotlin_facts_from_tree(tree.get(), text, memo);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(memo.size(), 1u);
  auto looked_up = kotlin_facts(text, memo);
  ASSERT_TRUE(looked_up);
  EXPECT_EQ(looked_up->get(), second.get());
}

TEST(KotlinFacts, BrokenMemoIsBypassed) {
  KotlinFactsMemo memo(8);
  ASSERT_TRUE(kotlin_facts("class Kept\n", memo));
  memo.mark_broken();
  EXPECT_TRUE(memo.is_broken());
  // Even the entry stored before the memo broke is no longer handed out.
  EXPECT_FALSE(memo.get(content_hash("class Kept\n")));
  // Every call still gets facts, built afresh and not stored.
  auto first = kotlin_facts("class A\n", memo);
  auto second = kotlin_facts("class A\n", memo);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->get(), second->get());
  ASSERT_EQ((*second)->declarations.size(), 1u);
  EXPECT_EQ((*second)->declarations[0].name, "A");
  // The one entry is Kept, stored earlier; the two calls for A added nothing.
  EXPECT_EQ(memo.size(), 1u);
}

// A race test: it shows a fault only when callers race on the memo.
TEST(KotlinFacts, ConcurrentCallersAllGetFacts) {
  // The threads ask for 24 different texts, more than the 16 places, so the memo is also emptied
  // while others use it.
  KotlinFactsMemo memo(16);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the slots are read after the joins, so the counters
  // need no lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Threads meet on the same texts: thread 0 at i = 5 and thread 5 at i = 0 both ask for C5.
        const std::string text = "class C" + std::to_string((i + t) % 24) + " { fun f() = g() }\n";
        auto facts = kotlin_facts(text, memo);
        // Two declarations are expected, the class and its function f.
        if (!facts || (*facts)->declarations.size() != 2) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_LE(memo.size(), 16u);
}

KotlinDeclaration declaration(std::string name, uint32_t start_line, uint32_t end_line, uint64_t start,
                              uint64_t end) {
  KotlinDeclaration d;
  d.name = std::move(name);
  d.kind = "fun";
  d.start_line = start_line;
  d.end_line = end_line;
  d.start_byte = start;
  d.end_byte = end;
  return d;
}

TEST(KotlinFacts, DeclarationNamedAtLinePrefersTheNarrowest) {
  const std::vector<KotlinDeclaration> declarations = {
      declaration("run", 1, 20, 0, 500), declaration("run", 5, 8, 100, 180),
      declaration("run", 5, 8, 100, 180), declaration("other", 5, 8, 100, 150)};
  EXPECT_EQ(kotlin_declaration_named_at_line(declarations, "run", 6), &declarations[1]);
  EXPECT_EQ(kotlin_declaration_named_at_line(declarations, "run", 12), &declarations[0]);
  EXPECT_EQ(kotlin_declaration_named_at_line(declarations, "run", 21), nullptr);
  EXPECT_EQ(kotlin_declaration_named_at_line(declarations, "missing", 6), nullptr);
}

// A binding counts from visible_from up to but not including scope_end, and the inner one wins
// where both apply. At 30 the inner scope 20-60 is already open, but its x is visible only from
// 40, so the outer x is found.
TEST(KotlinFacts, ScopeNamedAtOffset) {
  auto binding = [](uint64_t visible, uint64_t start, uint64_t end) {
    KotlinLocalBinding b;
    b.name = "x";
    b.visible_from = visible;
    b.scope_start = start;
    b.scope_end = end;
    return b;
  };
  const std::vector<KotlinLocalBinding> locals = {binding(0, 0, 100), binding(40, 20, 60)};
  EXPECT_EQ(kotlin_scope_named_at_offset(locals, "x", 30), &locals[0]);  // before the inner one is visible
  EXPECT_EQ(kotlin_scope_named_at_offset(locals, "x", 45), &locals[1]);
  EXPECT_EQ(kotlin_scope_named_at_offset(locals, "x", 60), &locals[0]);  // scope_end is outside
  EXPECT_EQ(kotlin_scope_named_at_offset(locals, "x", 100), nullptr);
  EXPECT_EQ(kotlin_scope_named_at_offset(locals, "y", 45), nullptr);
}

// The match is exact and case-sensitive: "Class" and the empty string are refused.
TEST(KotlinFacts, TypeDeclarationKinds) {
  for (const char* kind : {"class", "object", "interface", "companion", "typealias"}) {
    EXPECT_TRUE(is_type_declaration_kind(kind)) << kind;
  }
  for (const char* kind : {"fun", "property", "constructor", "Class", ""}) {
    EXPECT_FALSE(is_type_declaration_kind(kind)) << kind;
  }
}

TEST(KotlinFacts, AStoppedParseStoresNothing) {
  // A big text, so that the parse meets the run's stop check.
  std::string text = "package stopped\n";
  // No other test here stores this text, so the call has to parse; a memo hit would return facts
  // without meeting the stop check.
  for (int i = 0; i < 2000; ++i) text += "fun f" + std::to_string(i) + "(a: Int): Int = a + " + std::to_string(i) + "\n";
  const size_t before = kotlin_facts_memo_size();
  {
    auto flag = std::make_shared<CancelFlag>();
    RunPtr run;
    {
      CancelTokenScope scope(flag);
      // The run is created while the token scope is active, which ties it to the flag; the flag is
      // raised only afterwards.
      run = RunState::create(ResourceLimits{}, RunState::kNoBudget);
    }
    flag->cancel();
    // The cancelled run is current only until this block closes, so the later call for the same
    // text can finish.
    CurrentRunGuard guard(run);
    EXPECT_FALSE(kotlin_facts(text).has_value());
  }
  EXPECT_EQ(kotlin_facts_memo_size(), before);
  auto facts = kotlin_facts(text);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ((*facts)->package_name, "stopped");
  // The exact step of one depends on the memo having room; an insertion into a full one would
  // leave a size of 1.
  EXPECT_EQ(kotlin_facts_memo_size(), before + 1);
}

}  // namespace
}  // namespace quorvel
