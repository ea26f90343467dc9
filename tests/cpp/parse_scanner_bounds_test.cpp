// The grammars' external scanners on hostile texts: a state larger than the
// runtime's buffer, nesting deeper than the stack, a scanner that gives up.
// Each parse runs in a child process (the faults these guard against end
// the process); the child reports the parse's outcome.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "parsers/grammars.h"
#include "parsers/tree_sitter_strategy.h"
#include "util/deep_stack.h"

namespace quorvel {
namespace {

std::string repeat(std::string_view unit, size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// YAML mappings nested one space deeper per level.
std::string yaml_indented(size_t levels) {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += std::string(i, ' ') + "k:\n";
  return text + std::string(levels, ' ') + "v\n";
}

// `head`, then `open` `levels` times around a 1, closed by as many `close`.
std::string nested_strings(const std::string& head, std::string_view open, size_t levels, std::string_view close) {
  return head + repeat(open, levels) + "1" + repeat(close, levels) + "\n";
}

// A call with one heredoc argument per word, and the heredocs' bodies; the
// words are `prefix` and the number, padded to `digits` when not zero.
std::string ruby_heredocs(size_t count, const std::string& prefix = "E", size_t digits = 0) {
  std::string call = "f(", bodies;
  for (size_t i = 0; i < count; ++i) {
    std::string number = std::to_string(i);
    if (number.size() < digits) number.insert(0, digits - number.size(), '0');
    const std::string word = prefix + number;
    call += (i ? ", <<" : "<<") + word;
    bodies += word + "\n";
  }
  return call + ")\n" + bodies;
}

// The call of `ruby_heredocs` without the bodies.
std::string ruby_heredocs_unclosed(size_t count) {
  std::string call = "f(";
  for (size_t i = 0; i < count; ++i) call += (i ? ", <<E" : "<<E") + std::to_string(i);
  return call + ", 1)\n";
}

const char* outcome_of(const ParseAttempt& attempt) {
  if (attempt.tree) return "tree";
  return attempt.failure == ParseFailure::OverBudget ? "unparsed" : "other";
}

// In the child: parses `text` as `grammar`, on a thread with a stack of
// `stack_bytes` when not zero, and exits reporting the outcome.
[[noreturn]] void child_parse(const char* grammar, const std::string& text, size_t stack_bytes) {
  const char* outcome = "none";
  std::function<void()> work = [&] {
    outcome = outcome_of(try_parse_with_cached_parser(grammar, grammar_for_name(grammar), text));
  };
  if (stack_bytes == 0) {
    work();
  } else {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
      (*static_cast<std::function<void()>*>(arg))();
      return nullptr;
    };
    if (pthread_create(&thread, &attr, run, &work) != 0) _exit(2);
    pthread_join(thread, nullptr);
  }
  std::fprintf(stderr, "outcome=%s\n", outcome);
  std::fflush(stderr);
  _exit(0);
}

class ScannerBounds : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ScannerBounds, HostileScannerInputsEndTheParseNotTheProcess) {
  struct Case {
    const char* name;
    const char* grammar;
    std::string text;
    const char* outcome;
  };
  const Case cases[] = {
      // The indentation stack's state passes the runtime's 1,024 bytes at
      // 254 levels.
      {"yaml 300 list levels", "yaml", repeat("- ", 300) + "a", "unparsed"},
      {"yaml 253 list levels", "yaml", repeat("- ", 253) + "a", "tree"},
      {"yaml 300 indented levels", "yaml", yaml_indented(300), "unparsed"},
      // The Kotlin scanner aborts past 1,023 nested strings.
      {"kotlin 1024 nested strings", "kotlin", "val s = \"" + repeat("${\"", 1024), "unparsed"},
      {"kotlin 1023 nested strings", "kotlin", "val s = \"" + repeat("${\"", 1023), "tree"},
      // The OCaml comment scanner recurses once per nested comment.
      {"ocaml 174687 nested comments", "ocaml", repeat("(*", 174687), "unparsed"},
      {"ocaml 1000 nested comments", "ocaml", repeat("(*", 1000) + repeat("*)", 1000) + "\nlet x = 1\n", "tree"},
      // Ruby's scanner checks the room for a heredoc two bytes short: with
      // seven-byte words its 93rd is written one byte past the buffer, and
      // it gives up on the state after writing it.
      {"ruby 100156 heredocs", "ruby", ruby_heredocs(100156), "unparsed"},
      {"ruby 120 heredocs of 7 bytes", "ruby", ruby_heredocs(120, "W", 6), "unparsed"},
      {"ruby 3 heredocs", "ruby", ruby_heredocs(3), "tree"},
      // However many heredocs, the state outgrows the runtime's buffer
      // within the first two hundred and the parse ends there; a sweep saw
      // these counts (a call line past 1 MiB) end the process.
      {"ruby 106496 heredocs unclosed", "ruby", ruby_heredocs_unclosed(106496), "unparsed"},
      {"ruby 131072 heredocs", "ruby", ruby_heredocs(131072), "unparsed"},
      // Nested interpolations past what the state holds: these scanners give
      // up on the state before writing it, and an empty state would restart
      // them in the middle of the string.
      {"ruby 300 nested interpolations", "ruby", nested_strings("x = ", "\"#{", 300, "}\""), "unparsed"},
      {"ruby 150 nested interpolations", "ruby", nested_strings("x = ", "\"#{", 150, "}\""), "tree"},
      {"c# 300 nested interpolations", "c_sharp", nested_strings("var s = ", "$\"{", 300, "}\""), "unparsed"},
      {"c# 200 nested interpolations", "c_sharp", nested_strings("var s = ", "$\"{", 200, "}\""), "tree"},
      {"hcl 200 nested templates", "hcl", nested_strings("a = ", "\"${", 200, "}\""), "unparsed"},
      {"hcl 50 nested templates", "hcl", nested_strings("a = ", "\"${", 50, "}\""), "tree"},
      // Once seen to end the process under load; whatever its outcome, the
      // parse ends.
      {"hcl 87381 heredoc openers", "hcl", repeat("<<EOF\n", 87381), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(child_parse(c.grammar, c.text, 0), ::testing::ExitedWithCode(0),
                std::string("outcome=") + c.outcome)
        << c.name;
  }
}

TEST_F(ScannerBounds, ParsesFromSmallStacksGetTheStackTheyNeed) {
  struct Case {
    const char* name;
    std::string text;
    size_t stack_bytes;
    const char* outcome;
  };
  const Case cases[] = {
      // Past the scanners' bound on a host thread of 1 MiB.
      {"50000 levels, 1 MiB", repeat("(*", 50000), size_t{1} << 20, "unparsed"},
      {"50000 levels, 128 KiB", repeat("(*", 50000), size_t{128} << 10, "unparsed"},
      // Within the bound: this needs more stack than the caller has.
      {"3000 levels, 128 KiB", repeat("(*", 3000) + repeat("*)", 3000) + "\nlet x = 1\n", size_t{128} << 10,
       "tree"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(child_parse("ocaml", c.text, c.stack_bytes), ::testing::ExitedWithCode(0),
                std::string("outcome=") + c.outcome)
        << c.name;
  }
}

TEST(DeepStack, WorkRunsWithTheStackItAsksFor) {
  const size_t here = free_stack_bytes();
  size_t seen = 0;
  ASSERT_TRUE(run_with_free_stack(64 << 10, [&] { seen = free_stack_bytes(); }));
  EXPECT_GE(seen, size_t{64} << 10);
  // More than this thread has: a stack mapped with that much runs it.
  const size_t more = here + (size_t{4} << 20);
  ASSERT_TRUE(run_with_free_stack(more, [&] { seen = free_stack_bytes(); }));
  EXPECT_GE(seen, more);
  // Its exception reaches the caller.
  EXPECT_THROW(run_with_free_stack(more, [] { throw std::runtime_error("x"); }), std::runtime_error);
}

// Work on a mapped stack stays on the calling thread, with its thread-locals;
// a stack mapped inside a mapped stack measures its own room, and each switch
// back puts the room of the stack it left back; a stack that cannot be
// mapped runs nothing.
TEST(DeepStack, AMappedStackKeepsTheThreadAndMeasuresItsOwnRoom) {
  thread_local int mark = 0;
  mark = 7;
  const pthread_t self = pthread_self();
  // The frames between a switch and the work (more under the sanitizers).
  constexpr size_t kFrames = size_t{64} << 10;
  struct Room {
    size_t asked;
    size_t seen = 0;
  };
  Room outer{size_t{1} << 20}, inner{size_t{256} << 10};
  bool same_thread = false;
  int seen_mark = 0;
  size_t outer_after_inner = 0;
  const size_t here = free_stack_bytes();
  ASSERT_TRUE(run_on_mapped_stack(outer.asked, [&] {
    same_thread = pthread_equal(self, pthread_self()) != 0;
    seen_mark = mark;
    outer.seen = free_stack_bytes();
    EXPECT_TRUE(run_on_mapped_stack(inner.asked, [&] { inner.seen = free_stack_bytes(); }));
    outer_after_inner = free_stack_bytes();
  }));
  EXPECT_EQ(free_stack_bytes(), here);
  EXPECT_TRUE(same_thread);
  EXPECT_EQ(seen_mark, 7);
  for (const Room& room : {outer, inner}) {
    EXPECT_LE(room.seen, room.asked) << room.asked;
    EXPECT_GE(room.seen + kFrames, room.asked) << room.asked;
  }
  EXPECT_EQ(outer_after_inner, outer.seen);
  bool ran = false;
  EXPECT_FALSE(run_on_mapped_stack(std::numeric_limits<size_t>::max() / 2, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvel
