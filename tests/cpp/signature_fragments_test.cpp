// Signature fragments: heads of definitions with their decorators.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "parsers/fragment_make.h"
#include "parsers/line_list.h"
#include "signatures/signatures.h"

namespace quorvel {
namespace {

Fragment fragment(const char* path, uint32_t start, const std::string& text, FragmentKind kind,
                  std::optional<std::string> label = std::nullopt) {
  // A closing newline ends the last line and does not begin another, so one is taken off for it:
  // "a\nb\n" counts as 2 lines and, started at 10, ends at 11.
  const auto lines = static_cast<uint32_t>(line_list(text).size()) - (text.ends_with('\n') ? 1 : 0);
  return make_fragment(make_shared_text(path), start, start + lines - 1, text, kind, std::move(label));
}

struct SigCase {
  const char* name;
  const char* path;
  std::string text;
  FragmentKind kind;
  // Counted from the fragment's first line, decorators included: one decorator line and a def over
  // two lines make 3.
  int head_lines;  // -1: no signature
};

TEST(SignatureFragments, HeadLengths) {
  // The rows pin several rules. Four lines are too short for a signature, while five will do.
  // Module, impl and chunk get none even at five lines. Brackets inside strings do not count, so
  // '(' in the Python default leaves a one-line head. Where no line ends the head, it takes two
  // lines after the prefix lines, as in the Haskell rows: 2 without a decorator, 3 with one.
  const SigCase cases[] = {
      {"decorated python method", "a.py",
       "@retry(times=3)\ndef fetch(self, url,\n          timeout):\n    a = 1\n    b = 2\n    c = 3\n    d = 4\n"
       "    e = 5\n    f = 6\n    return a\n",
       FragmentKind::Function, 3},
      {"rust attribute and lifetime", "a.rs",
       "#[derive(Debug, Clone)]\nfn parse<'a>(s: &'a str) -> Token<'a> {\n    let x = 1;\n    x\n}\n",
       FragmentKind::Function, 2},
      {"apostrophe opens a string outside rust", "a.py",
       "def f(x='(', y=\")\"):\n    a\n    b\n    c\n    d\n", FragmentKind::Function, 1},
      {"class opening a brace", "A.java", "class A {\n  int x;\n  int y;\n  int z;\n}\n", FragmentKind::Class, 1},
      {"struct", "a.go", "type S struct {\n\tA int\n\tB int\n\tC int\n}\n", FragmentKind::Struct, 1},
      {"no brackets at all", "a.hs", "data T\n  = A\n  | B\n  | C\n  | D\n", FragmentKind::Enum, 2},
      {"four-line function", "a.py", "def f():\n    a\n    b\n    c\n", FragmentKind::Function, -1},
      {"module", "a.rs", "mod m {\n  a\n  b\n  c\n}\n", FragmentKind::Module, -1},
      {"impl", "a.rs", "impl A {\n  a\n  b\n  c\n}\n", FragmentKind::Impl, -1},
      {"chunk", "a.rs", "a\nb\nc\nd\ne\n", FragmentKind::Chunk, -1},
      {"annotation with continued arguments", "A.java",
       "@Annotation(a = 1,\n    b = 2)\npublic void run(\n    int x) {\n  go();\n}\n", FragmentKind::Function, 4},
      {"all prefix lines", "a.py", "@a\n@b\n@c\n@d\n@e\n", FragmentKind::Function, 2},
      {"variable holding an arrow function", "a.js",
       "const f = (a,\n  b) => {\n  x();\n  y();\n  z();\n};\n", FragmentKind::Variable, 2},
      {"string left open does not carry over", "a.js",
       "function f(a = \"(\n) {\n  x();\n  y();\n  z();\n}\n", FragmentKind::Function, 2},
      {"escaped quote inside a string", "a.c",
       "int f(char *s = \"\\\")\") {\n  a;\n  b;\n  c;\n}\n", FragmentKind::Function, 1},
      {"crlf lines", "a.py", "def f(a,\r\n      b):\r\n    a\r\n    b\r\n    c\r\n", FragmentKind::Function, 2},
      {"decorator, then no line ends the head", "a.hs", "@a\ndata T\n  = A\n  | B\n  | C\n", FragmentKind::Enum, 3},
      {"prefix lines, then one line", "a.py", "@a\n@b(\n  1)\n@c\nx", FragmentKind::Function, 5},
      {"long body after a one-line head", "a.py", "def f(a):\n" + std::string(4000, ' ') + "\n" + [] {
         std::string body;
         // Every body line has its own closed bracket pair, so a scan that ran past the def line
         // would still find lines that look complete; the head must stay at 1.
         for (int i = 0; i < 2000; ++i) body += "    x = (" + std::to_string(i) + ")\n";
         return body;
       }(),
       FragmentKind::Function, 1},
  };
  for (const auto& c : cases) {
    const Fragment src = fragment(c.path, 10, c.text, c.kind, std::string("lbl"));
    const auto sigs = add_signature_fragments({src});
    if (c.head_lines < 0) {
      EXPECT_TRUE(sigs.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sigs.size(), 1u) << c.name;
    const Fragment& s = sigs[0];
    EXPECT_EQ(s.start_line(), 10u) << c.name;
    EXPECT_EQ(s.end_line(), 10u + c.head_lines - 1) << c.name;
    EXPECT_FALSE(s.content->view().ends_with('\n')) << c.name;
    // The last line of the head loses its newline, so a head of 3 lines holds 2 of them, also when
    // the source has CR LF endings.
    EXPECT_EQ(std::count(s.content->begin(), s.content->end(), '\n'), c.head_lines - 1) << c.name;
    EXPECT_EQ(s.label, "lbl");
    EXPECT_EQ(s.token_count, 0u);
    EXPECT_EQ(s.identifiers, src.identifiers) << "identifiers of the whole definition";
  }
}

TEST(SignatureFragments, KindsAndDuplicates) {
  // Five lines, enough to get a signature, with a head that is complete on the first line.
  const std::string body = "X(a) {\n  b\n  c\n  d\n}\n";
  const std::pair<FragmentKind, FragmentKind> kinds[] = {
      {FragmentKind::Function, FragmentKind::FunctionSignature},
      {FragmentKind::Class, FragmentKind::ClassSignature},
      {FragmentKind::Struct, FragmentKind::StructSignature},
      {FragmentKind::Interface, FragmentKind::InterfaceSignature},
      {FragmentKind::Enum, FragmentKind::EnumSignature},
      {FragmentKind::Variable, FragmentKind::FunctionSignature},
  };
  for (const auto& [from, to] : kinds) {
    const auto sigs = add_signature_fragments({fragment("a.ts", 1, body, from)});
    ASSERT_EQ(sigs.size(), 1u);
    EXPECT_EQ(sigs[0].kind, to);
    EXPECT_FALSE(sigs[0].label.has_value());
  }
  // Two sources starting on the same line with heads of the same length give one signature.
  const Fragment a = fragment("a.ts", 3, body, FragmentKind::Function);
  const Fragment b = fragment("a.ts", 3, body + "more\n", FragmentKind::Class);
  const Fragment c = fragment("b.ts", 3, body, FragmentKind::Function);
  const auto sigs = add_signature_fragments({a, b, c});
  ASSERT_EQ(sigs.size(), 2u);
  // The earlier source wins and gives its kind; the third survives because its path differs.
  EXPECT_EQ(sigs[0].kind, FragmentKind::FunctionSignature);
  EXPECT_EQ(sigs[1].path(), "b.ts");
}

TEST(SignatureFragments, AStoppedRunGetsNone) {
  const std::string body = "X(a) {\n  b\n  c\n  d\n}\n";
  std::vector<Fragment> sources;
  for (int i = 0; i < 20000; ++i)
    sources.push_back(fragment(("f" + std::to_string(i) + ".ts").c_str(), 1, body, FragmentKind::Function));
  std::atomic<uint64_t> asked{0};
  // The comma expression counts the question and then answers false, so this first pass runs to
  // its end. The counter is atomic because the parallel pass may ask from several threads.
  EXPECT_EQ(add_signature_fragments(sources, [&] { return ++asked, false; }).size(), sources.size());
  const uint64_t questions = asked.load();
  // More than 4 questions keep the three stopping points below apart: with 5 they would be 1, 2
  // and 5.
  ASSERT_GT(questions, 4u);
  // Stopped from a question in the parallel pass, then in the ordered one.
  for (const uint64_t at : {uint64_t{1}, questions / 2, questions}) {
    std::atomic<uint64_t> count{0};
    // With >= the answer stays true once it has turned true, as for a run that has really stopped.
    // Even a stop at the last question must drop all the signatures made so far, not return a part
    // of them.
    EXPECT_TRUE(add_signature_fragments(sources, [&] { return ++count >= at; }).empty()) << "stop at " << at;
  }
}

}  // namespace
}  // namespace quorvel
