#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "change_class/change_runs.h"
#include "change_class/change_runs_internal.h"
#include "change_class/layout.h"
#include "change_class/layout_internal.h"
#include "git_test_repo.h"
#include "resource/run_state.h"
#include "util/regex.h"

using namespace quorvel;
using quorvel::git_testing::TestRepo;

namespace {

// One run, held by the runs it is the only one of.
ChangeRuns make_run(const std::string& path, std::vector<std::string> removed, std::vector<std::string> added,
                    std::optional<std::string> before = std::nullopt, std::optional<std::string> after = std::nullopt) {
  ChangeRunTexts run;
  run.path = path;
  run.removed = std::move(removed);
  run.added = std::move(added);
  run.context_before = std::move(before);
  run.context_after = std::move(after);
  return std::vector<ChangeRunTexts>{std::move(run)};
}

std::vector<std::string> texts(std::span<const std::string_view> lines) { return {lines.begin(), lines.end()}; }

struct Counts {
  uint32_t old_start, old_count, new_start, new_count;
  bool operator==(const Counts&) const = default;
};

// The hunk headers of a zero-context diff: one hunk per change run, with
// git's own numbering of empty sides.
std::vector<Counts> zero_context_hunks(std::string_view diff) {
  std::vector<Counts> out;
  Regex header("^@@ -(\\d+)(?:,(\\d+))? \\+(\\d+)(?:,(\\d+))? @@", kRegexMultiline);
  header.for_each(diff, [&](const RegexMatch& m) {
    auto num = [&](size_t g) -> uint32_t {
      return m.has(g) ? static_cast<uint32_t>(std::stoul(std::string(m.group(diff, g)))) : 1u;
    };
    out.push_back({num(1), num(2), num(3), num(4)});
    return true;
  });
  return out;
}

}  // namespace

TEST(ChangeRuns, HunkShapes) {
  const std::string diff =
      "diff --git a/new.py b/new.py\n"
      "new file mode 100644\n"
      "--- /dev/null\n"
      "+++ b/new.py\n"
      "@@ -0,0 +1,3 @@\n"
      "+a\n+b\n+c\n"
      "diff --git a/old.py b/old.py\n"
      "--- a/old.py\n"
      "+++ b/old.py\n"
      "@@ -4,4 +4,2 @@ def f():\n"
      " ctx4\n"
      "-gone5\n"
      "-gone6\n"
      " ctx7\n"
      "diff --git a/dead.txt b/dead.txt\n"
      "--- a/dead.txt\n"
      "+++ /dev/null\n"
      "@@ -1 +0,0 @@\n"
      "-x\n"
      "diff --git \"a/sp ace.txt\" \"b/sp ace.txt\"\n"
      "--- \"a/sp ace.txt\"\t\n"
      "+++ \"b/sp ace.txt\"\t\n"
      "@@ -1,3 +1,3 @@\n"
      " L0\n"
      "-one\n"
      "\\ No newline at end of file\n"
      "+uno\n"
      " L\n"
      "-two\n"
      "+dos\n";
  ChangeRuns runs = parse_change_runs(diff);
  ASSERT_EQ(runs.size(), 5u);

  EXPECT_EQ(runs[0].path, "new.py");
  EXPECT_EQ(texts(runs[0].added), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((Counts{runs[0].old_start, runs[0].old_count, runs[0].new_start, runs[0].new_count}),
            (Counts{0, 0, 1, 3}));
  EXPECT_FALSE(runs[0].context_before.has_value());

  EXPECT_EQ(runs[1].path, "old.py");
  EXPECT_EQ((Counts{runs[1].old_start, runs[1].old_count, runs[1].new_start, runs[1].new_count}),
            (Counts{5, 2, 4, 0}));
  EXPECT_EQ(runs[1].context_before, "ctx4");
  EXPECT_EQ(runs[1].context_after, "ctx7");

  EXPECT_EQ(runs[2].path, "dead.txt");
  EXPECT_EQ((Counts{runs[2].old_start, runs[2].old_count, runs[2].new_start, runs[2].new_count}),
            (Counts{1, 1, 0, 0}));

  // The marker line does not split a run; one context line separates two.
  EXPECT_EQ(runs[3].path, "sp ace.txt");
  EXPECT_EQ(texts(runs[3].removed), std::vector<std::string>{"one"});
  EXPECT_EQ(texts(runs[3].added), std::vector<std::string>{"uno"});
  EXPECT_EQ(runs[3].context_before, "L0");
  EXPECT_EQ(runs[3].context_after, "L");
  EXPECT_EQ(runs[4].context_before, "L");
  EXPECT_FALSE(runs[4].context_after.has_value());
}

TEST(ChangeRuns, MalformedInputIsSkipped) {
  EXPECT_TRUE(parse_change_runs("").empty());
  EXPECT_TRUE(parse_change_runs("+x\n-y\n@@ -a +1 @@\n+z\n").empty());
  EXPECT_TRUE(parse_change_runs("@@ -99999999999 +1 @@\n+z\n").empty());
  EXPECT_EQ(parse_range_start("+12,3"), 12u);
  EXPECT_EQ(parse_range_start("4294967295"), 4294967295u);
  EXPECT_FALSE(parse_range_start("4294967296").has_value());
  EXPECT_FALSE(parse_range_start("+").has_value());
  EXPECT_FALSE(parse_range_start("1x").has_value());
  EXPECT_FALSE(parse_range_start("-1").has_value());
  EXPECT_FALSE(parse_range_start("++1").has_value());
}

// A carriage return ends each diff line, the unterminated last one included.
// The parse looks at a run it is given every few thousand lines: a live run
// gets every run of the diff, a stopped one none (its changes are described
// from their hunks alone).
TEST(ChangeRuns, AStoppedRunEndsTheParse) {
  std::string diff;
  for (int file = 0; file < 3000; ++file)
    diff += "diff --git a/f" + std::to_string(file) + " b/f" + std::to_string(file) + "\n--- a/f" +
            std::to_string(file) + "\n+++ b/f" + std::to_string(file) + "\n@@ -1 +1 @@\n-a\n+b\n";
  auto token = std::make_shared<CancelFlag>();
  RunPtr run;
  {
    CancelTokenScope scope(token);
    run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  }
  EXPECT_EQ(parse_change_runs(diff, run.get()), parse_change_runs(diff));
  EXPECT_EQ(parse_change_runs(diff).size(), 3000u);
  token->cancel();
  EXPECT_TRUE(parse_change_runs(diff, run.get()).empty());
  EXPECT_TRUE(run->has_reason(LimitReason::Cancelled));
}

// A run's removed and added lines each come together, whatever their order
// in the diff; every text sits in the runs' one buffer, which moves with
// them; runs made from texts of their own compare equal by text.
TEST(ChangeRuns, TextsSitInOneBufferThatMovesWithTheRuns) {
  const std::string diff =
      "diff --git a/src/long/path/name.py b/src/long/path/name.py\n"
      "--- a/src/long/path/name.py\n"
      "+++ b/src/long/path/name.py\n"
      "@@ -1,5 +1,5 @@\n"
      " a context line long enough to leave any short-string buffer\n"
      "-first removed line, long enough to leave the buffer\n"
      "+first added line, long enough to leave the buffer too\n"
      "-second removed line\n"
      "+second added line\n"
      " between\n"
      "-third\n";
  ChangeRuns parsed = parse_change_runs(diff);
  std::vector<ChangeRuns> held;
  held.push_back(std::move(parsed));
  held.reserve(16);  // moves the runs again
  const ChangeRuns& runs = held[0];
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(texts(runs[0].removed),
            (std::vector<std::string>{"first removed line, long enough to leave the buffer", "second removed line"}));
  EXPECT_EQ(texts(runs[0].added),
            (std::vector<std::string>{"first added line, long enough to leave the buffer too", "second added line"}));
  EXPECT_EQ(runs[0].context_after, "between");
  EXPECT_EQ(runs[1].context_before, "between");
  EXPECT_EQ(runs[1].path, "src/long/path/name.py");

  std::vector<std::string_view> views;
  size_t bytes = 0;
  for (const ChangeRun& run : runs) {
    views.push_back(run.path);
    views.insert(views.end(), run.removed.begin(), run.removed.end());
    views.insert(views.end(), run.added.begin(), run.added.end());
    for (const auto& context : {run.context_before, run.context_after})
      if (context) views.push_back(*context);
  }
  for (std::string_view v : views) bytes += v.size();
  const auto low = std::min_element(views.begin(), views.end(), [](auto a, auto b) { return a.data() < b.data(); });
  const auto high = std::max_element(views.begin(), views.end(),
                                     [](auto a, auto b) { return a.data() + a.size() < b.data() + b.size(); });
  // One buffer, each text once (the path and the shared context line too).
  EXPECT_LE(static_cast<size_t>(high->data() + high->size() - low->data()), bytes);

  ChangeRunTexts first{"src/long/path/name.py",
                       {"first removed line, long enough to leave the buffer", "second removed line"},
                       {"first added line, long enough to leave the buffer too", "second added line"},
                       "a context line long enough to leave any short-string buffer",
                       "between",
                       2, 2, 2, 2};
  ChangeRunTexts second{"src/long/path/name.py", {"third"}, {}, "between", std::nullopt, 5, 1, 4, 0};
  EXPECT_EQ(runs, ChangeRuns(std::vector<ChangeRunTexts>{first, second}));
}

TEST(ChangeRuns, CarriageReturnsAreDropped) {
  ChangeRuns runs = parse_change_runs("--- a/f\r\n+++ b/f\r\n@@ -1 +1 @@\r\n-a\r\n+b\r");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].path, "f");
  EXPECT_EQ(texts(runs[0].removed), std::vector<std::string>{"a"});
  EXPECT_EQ(texts(runs[0].added), std::vector<std::string>{"b"});
}

// Git is the oracle for run boundaries and line numbers: with zero context
// every hunk git prints is exactly one change run.
TEST(ChangeRuns, LineNumbersAgreeWithGitZeroContextHunks) {
  TestRepo repo;
  std::string before;
  for (int i = 1; i <= 40; ++i) before += "line " + std::to_string(i) + "\n";
  repo.write("f.txt", before);
  repo.commit("base");
  std::string after;
  for (int i = 1; i <= 40; ++i) {
    if (i == 1) after += "new first\n";
    if (i == 5 || i == 6) continue;                  // deletion
    if (i == 10) after += "inserted a\ninserted b\n";  // insertion before line 10
    if (i == 20) {
      after += "changed 20\n";
      continue;
    }
    if (i == 30 || i == 31) {
      after += "changed " + std::to_string(i) + " twice\n";
      if (i == 31) after += "extra\n";
      continue;
    }
    after += "line " + std::to_string(i) + "\n";
  }
  after += "appended\n";
  repo.write("f.txt", after);

  std::string full = repo.git({"diff", "--no-color", "--unified=3"}).out;
  std::string zero = repo.git({"diff", "--no-color", "--unified=0"}).out;
  ChangeRuns runs = parse_change_runs(full);
  std::vector<Counts> expected = zero_context_hunks(zero);
  ASSERT_EQ(runs.size(), expected.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ((Counts{runs[i].old_start, runs[i].old_count, runs[i].new_start, runs[i].new_count}), expected[i])
        << "run " << i;
    EXPECT_EQ(runs[i].path, "f.txt");
  }
}

TEST(MechanicalLines, VersionTagDigestAndHashLines) {
  const Regex& re = mechanical_line_regex();
  for (const char* line : {"version: 1.2.3", "  newTag = v2", "image: app@sha256:0123456789abcdef",
                           "  \"lodash\": \"4.17.21\",", "commit abc1234", "TAG: x", "release v10.0.1-rc.1"}) {
    EXPECT_TRUE(re.is_match(line)) << line;
  }
  for (const char* line : {"return x + y", "name: service", "1.2 and 3", "deadbe", "prefix_abc12345"}) {
    EXPECT_FALSE(re.is_match(line)) << line;
  }
  EXPECT_EQ(change_class_text(ChangeClass::Content), "content");
  EXPECT_EQ(change_class_text(ChangeClass::Layout), "layout");
  EXPECT_EQ(change_class_text(ChangeClass::Mechanical), "mechanical");
}

TEST(ChangeSyntax, ChosenByLowerCasedExtension) {
  EXPECT_TRUE(change_syntax_for_path("src/A.PY").python);
  EXPECT_TRUE(change_syntax_for_path("a/b.tsx").js_asi);
  EXPECT_TRUE(change_syntax_for_path("x.rs").c_comments);
  // Without an extension only the quote rule may know the file by its name.
  EXPECT_EQ(change_syntax_for_path(".bashrc"), ChangeSyntax{.quotes_distinct = true});
  EXPECT_EQ(change_syntax_for_path("Makefile"), ChangeSyntax{.quotes_distinct = true});
  EXPECT_EQ(change_syntax_for_path("dir.py/README"), ChangeSyntax{});
}

TEST(LayoutOnly, Cases) {
  struct Case {
    const char* name;
    ChangeRuns run;
    bool layout;
  };
  const Case cases[] = {
      // Indentation ranks.
      {"py reindent keeps structure",
       make_run("a.py", {"    x = 1", "    if x:", "        y()"}, {"  x = 1", "  if x:", "    y()"}, "def f():"),
       true},
      {"py block moved deeper than its context",
       make_run("a.py", {"    y = 1"}, {"        y = 1"}, "    x = 0"), false},
      {"py wrapped call inside brackets", make_run("a.py", {"f(a, b)"}, {"f(a,", "      b)"}), true},
      // Separators.
      {"py one-element tuple", make_run("a.py", {"x = (1,)"}, {"x = (1)"}), false},
      {"py trailing comma in a call", make_run("a.py", {"f(a, b,)"}, {"f(a, b)"}), true},
      {"rust one-element tuple", make_run("a.rs", {"let t = (1,);"}, {"let t = (1);"}), false},
      {"js trailing comma in an array", make_run("a.js", {"x = [1, 2,]"}, {"x = [1, 2]"}), true},
      // Docstrings and strings.
      {"py docstring rewritten", make_run("a.py", {"    \"\"\"Old doc.\"\"\""}, {"    \"\"\"New doc.\"\"\""}, "def f():"),
       true},
      {"py multi-line docstring rewritten",
       make_run("a.py", {"    '''Old", "    words.", "    '''", "    return 1"}, {"    '''New'''", "    return 1"},
                "def f(x):"),
       true},
      {"py string changed", make_run("a.py", {"x = \"a\""}, {"x = \"b\""}), false},
      // Quote styles.
      {"py quote swap", make_run("a.py", {"x = 'a'"}, {"x = \"a\""}), true},
      {"ts quote swap", make_run("a.ts", {"const s = 'it';"}, {"const s = \"it\";"}), true},
      {"js double quote vs template", make_run("a.js", {"s = \"a\""}, {"s = `a`"}), false},
      {"c char vs string", make_run("a.c", {"c = 'a';"}, {"c = \"a\";"}), false},
      {"java char vs string", make_run("A.java", {"f('x');"}, {"f(\"x\");"}), false},
      {"rust char vs string", make_run("a.rs", {"let c = 'x';"}, {"let c = \"x\";"}), false},
      {"go rune vs string", make_run("a.go", {"r := 'x'"}, {"r := \"x\""}), false},
      {"shell single vs double quotes", make_run("run.sh", {"echo '$HOME'"}, {"echo \"$HOME\""}), false},
      // Semicolons.
      {"js drops a line-final semicolon", make_run("a.js", {"foo();"}, {"foo()"}), true},
      {"js semicolon before a parenthesised line",
       make_run("a.js", {"foo();", "(bar)()"}, {"foo()", "(bar)()"}), false},
      {"js semicolon before a bracket context line", make_run("a.js", {"foo();"}, {"foo()"}, std::nullopt, "[1].map(g)"),
       false},
      {"js semicolon before a template context line", make_run("a.js", {"foo();"}, {"foo()"}, std::nullopt, "`x`"),
       false},
      {"c return split from a call", make_run("a.c", {"return;", "x();"}, {"return x();"}), false},
      {"c while with an empty body", make_run("a.c", {"while (x);", "y();"}, {"while (x)", "y();"}), false},
      {"shell commands joined", make_run("run.sh", {"echo a; rm x"}, {"echo a rm x"}), false},
      // Imports.
      {"js import members reordered", make_run("a.js", {"import { b, a } from \"m\";"}, {"import { a, b } from \"m\";"}),
       true},
      {"import lines swapped", make_run("a.py", {"import os", "import sys"}, {"import sys", "import os"}), true},
      {"py multi-line import wrapped",
       make_run("a.py", {"from m import (b,", "    a)"}, {"from m import a, b"}), true},
      {"import module renamed", make_run("a.js", {"import { a } from \"m\";"}, {"import { a } from \"n\";"}), false},
      {"c includes reordered", make_run("a.c", {"#include <b.h>", "#include <a.h>"}, {"#include <a.h>", "#include <b.h>"}),
       true},
      // Comments.
      {"sh hash inside a word is no comment", make_run("run.sh", {"echo a#b"}, {"echo a"}), false},
      {"sh trailing comment", make_run("run.sh", {"echo a # note"}, {"echo a"}), true},
      {"py hash always comments", make_run("a.py", {"x = a#b"}, {"x = a"}), true},
      {"c line comment", make_run("a.c", {"int x; // old"}, {"int x; // new"}), true},
      {"c block comment across lines", make_run("a.c", {"/* one", "   two */ int y;"}, {"int y; /* three */"}), true},
      {"c hash is no comment", make_run("a.c", {"int x; # old"}, {"int x; # new"}), false},
      // No recognised extension.
      {"plain whitespace", make_run("README", {"a  b", "c"}, {"a b c"}), true},
      {"plain comment text", make_run("README", {"# x"}, {"# y"}), false},
      {"plain content", make_run("README", {"a"}, {"b"}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_hunk_lines(c.run[0]), c.layout) << c.name;
}

// Swapping single for double quotes is layout unless the two quotes mean
// different things in the file's language (the cases above hold more).
TEST(LayoutOnly, QuoteSwaps) {
  struct Case {
    const char* path;
    const char* single;  // the line with single quotes
    bool layout;
  };
  const Case cases[] = {
      // Both quotes delimit the same string.
      {"config.yaml", "name: 'app'", true},
      {"Cargo.toml", "name = 'app'", true},
      {"README.md", "Run 'make' first.", true},
      {"index.html", "<a href='x'>", true},
      {"a.lua", "local s = 'a'", true},
      {"a.swift", "let s = 'a'", true},
      {"README", "say 'hi'", true},
      {"LICENSE.unknownext", "say 'hi'", true},
      // A character literal.
      {"a.kt", "val c = 'x'", false},
      {"a.hs", "c = 'x'", false},
      {"a.jl", "c = 'x'", false},
      // An atom, a charlist, a quoted form, an identifier, no quote at all.
      {"a.erl", "f() -> 'ok'.", false},
      {"a.ex", "x = 'abc'", false},
      {"a.clj", "(def x 'a)", false},
      {"q.sql", "SELECT 'name' FROM t", false},
      {"CMakeLists.txt", "message('x')", false},
      {"cmake/deps.cmake", "message('x')", false},
      // A comment.
      {"a.vim", "let s = 'a'", false},
      // Interpolation or escapes differ: shell quoting, Ruby, PHP, Perl, Groovy.
      {".bashrc", "echo '$HOME'", false},
      {"src/Makefile", "\techo '$(X)'", false},
      {"Dockerfile", "RUN echo '$HOME'", false},
      {"docker/Dockerfile.dev", "RUN echo '$HOME'", false},
      {"api.dockerfile", "RUN echo '$HOME'", false},
      {"app.coffee", "s = '#{x}'", false},
      {"a.rb", "puts '#{x}'", false},
      {"a.php", "echo '$x';", false},
      {"a.pl", "print '$x';", false},
      {"build.gradle", "println 'v$x'", false},
      {"Jenkinsfile", "sh 'echo $X'", false},
  };
  for (const Case& c : cases) {
    std::string doubled = c.single;
    std::replace(doubled.begin(), doubled.end(), '\'', '"');
    EXPECT_EQ(classify_hunk_lines(make_run(c.path, {c.single}, {doubled})[0]), c.layout) << c.path << ": " << c.single;
  }
}

TEST(LayoutOnly, HelpersFollowTheirRules) {
  EXPECT_EQ(indentation_width("\t  x"), 10u);
  EXPECT_EQ(indentation_width("x  "), 0u);
  ChangeSyntax py = change_syntax_for_path("a.py");
  EXPECT_EQ(drop_separators({"f", "(", "a", ",", ")", ";", ","}, py), (std::vector<std::string>{"f", "(", "a", ")", ","}));
  EXPECT_EQ(drop_separators({"(", "a", ",", ")"}, py), (std::vector<std::string>{"(", "a", ",", ")"}));
  EXPECT_EQ(canonical_import({"import", "{", "c", ",", "a", "}", "from", "\"m\""}, py),
            (std::vector<std::string>{"import", "a", "c", "}", "from", "\"m\""}));
  EXPECT_EQ(canonical_import({"from", "m", "import", "b", ",", "a"}, py),
            (std::vector<std::string>{"from", "m", "import", "a", "b"}));
  EXPECT_EQ(canonical_import({"#", "include", "<", "a", ">"}, py),
            (std::vector<std::string>{"#", "include", "<", "a", ">"}));

  NormalizedSide side = normalize_run_side({"import b", "x = 1", "import a"}, py, std::nullopt, std::nullopt);
  EXPECT_EQ(side.imports, (std::vector<std::vector<std::string>>{{"import", "a"}, {"import", "b"}}));
  EXPECT_EQ(side.tokens, (std::vector<std::string>{"x", "=", "1"}));
  EXPECT_EQ(side.indent_ranks, (std::vector<uint64_t>{0, 0, 0}));
}

// End to end over a real diff: a quote swap and a re-indent are layout in
// Python, the same quote swap is content in C.
TEST(LayoutOnly, ClassifiesRunsOfARealDiff) {
  TestRepo repo;
  repo.write("m.py", "def f():\n    return 'x'\n");
  repo.write("m.c", "char f(void) {\n  return 'x';\n}\n");
  repo.commit("base");
  repo.write("m.py", "def f():\n    return \"x\"\n");
  repo.write("m.c", "char f(void) {\n  return \"x\";\n}\n");
  ChangeRuns runs = parse_change_runs(repo.git({"diff", "--no-color"}).out);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].path, "m.c");
  EXPECT_FALSE(classify_hunk_lines(runs[0]));
  EXPECT_EQ(runs[1].path, "m.py");
  EXPECT_TRUE(classify_hunk_lines(runs[1]));
}

// ---- Long lines ----

namespace {

// A run of one minified line per side, `bytes` long: the same tokens on both
// sides but for the white space of the first statement, so that both sides
// are read to their end.
ChangeRuns long_line_run(size_t bytes) {
  const std::string unit = "a=b+1;";
  std::string line;
  line.reserve(bytes + unit.size());
  while (line.size() < bytes) line += unit;
  return make_run("app.js", {line}, {"a = b + 1;" + line.substr(unit.size())});
}

// Classifies the run with `headroom` bytes of address space left to the
// process, and exits 0 when it is found layout only, 3 when not, 4 when
// memory ran out.
[[noreturn]] void classify_with_headroom(const ChangeRun& run, size_t headroom) {
  size_t mapped_kib = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) mapped_kib = std::stoul(line.substr(7));
  struct rlimit limit {};
  limit.rlim_cur = static_cast<rlim_t>(mapped_kib) * 1024 + headroom;
  limit.rlim_max = RLIM_INFINITY;
  if (mapped_kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
  try {
    std::exit(classify_hunk_lines(run, nullptr) ? 0 : 3);
  } catch (const std::bad_alloc&) {
    std::exit(4);
  }
}

}  // namespace

// A line of millions of tokens is compared token by token, both sides side
// by side, in memory that does not grow with its tokens (one string per
// token took some 100 bytes per byte of the line, per side).
TEST(LayoutOnly, ALongLineIsComparedInLittleMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ChangeRuns runs = long_line_run(3'000'000);
  const ChangeRun& run = runs[0];
  EXPECT_EXIT(classify_with_headroom(run, size_t{48} << 20), ::testing::ExitedWithCode(0), "");
}

// The comparison polls the run every few thousand tokens: a stopped run ends
// it within the line, the run says why, and the run counts as not layout.
TEST(LayoutOnly, AStoppedRunEndsTheComparisonOfALongLine) {
  const ChangeRuns runs = long_line_run(1'000'000);
  const ChangeRun& run = runs[0];
  ASSERT_TRUE(classify_hunk_lines(run, nullptr));
  auto token = std::make_shared<CancelFlag>();
  RunPtr stopped;
  {
    CancelTokenScope scope(token);
    stopped = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  }
  token->cancel();
  EXPECT_FALSE(classify_hunk_lines(run, stopped.get()));
  EXPECT_TRUE(stopped->has_reason(LimitReason::Cancelled));
}
