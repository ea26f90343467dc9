// Syntax services: parse error rows through the outcome cache, outlines, and
// the comment- and literal-masked text; deep nesting must not exhaust the stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_small_stack.h"
#include "parsers/parse_caches.h"
#include "parsers/syntax.h"
#include "parsers/tree_sitter_strategy.h"
#include "parsers/tree_sitter_strategy_internal.h"

namespace quorvel {
namespace {

// The part of an OutlineEntry that these tests compare, with the signature left out, so that a
// whole outline can be checked by one equality. Tests that care about the signature call
// outline_symbols directly.
struct Entry {
  // Index of the enclosing entry in the same list, empty at the top level. Reordering the expected
  // entries therefore means renumbering their children's parents.
  std::optional<size_t> parent;
  std::string name;
  uint32_t start;
  uint32_t end;
  bool operator==(const Entry&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Entry's namespace. A
// failed comparison then shows entries such as "-:Outer@1-12" or "0:first@2-5".
void PrintTo(const Entry& e, std::ostream* os) {
  *os << (e.parent ? std::to_string(*e.parent) : "-") << ":" << e.name << "@" << e.start << "-" << e.end;
}

std::vector<Entry> outline(std::string_view path, std::string_view text) {
  std::vector<Entry> out;
  auto entries = outline_symbols(path, text);
  // A path without an outline and an outline without entries both come back empty here; a test
  // that must tell them apart asks outline_symbols itself.
  if (!entries) return out;
  for (const OutlineEntry& e : *entries) out.push_back({e.parent, e.name, e.start_line, e.end_line});
  return out;
}

std::string masked(std::string_view path, std::string_view text) {
  auto result = code_only_text(path, text);
  // The first dereference opens the optional, the second the shared string. The marker differs
  // from every expected text, so a missing result fails the comparison instead of being
  // dereferenced.
  return result ? **result : std::string("<none>");
}

// Depth 2 gives "x = [[]]" and a newline: valid Python with no comment or string, so masking must
// return it unchanged.
std::string nested_brackets(size_t depth) {
  std::string text = "x = ";
  text.append(depth, '[');
  text.append(depth, ']');
  text += "\n";
  return text;
}

using testing_stack::run_on_small_stack;

// ---- parse_error_rows ----

TEST(SyntaxErrorRows, AnswersFromTheCacheWithoutParsing) {
  const std::string text = "def f():\n    return 1\n";
  // A stored outcome that a parse could never produce proves the cache is read.
  store_parse_outcome(text, ParseOutcome::errors({77}));
  auto outcome = parse_error_rows("pkg/mod.py", text);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ParseOutcome::errors({77}));
}

TEST(SyntaxErrorRows, ParsesAndStoresOnAMiss) {
  // The missing value after "let x =" is the syntax error. Outcomes are cached by content hash, so
  // the trailing comment keeps this text distinct from others, and the first call has to parse.
  const std::string text = "fn main() {\n    let x = ;\n}\n// miss\n";
  auto outcome = parse_error_rows("src/main.rs", text);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, ParseOutcome::Kind::Errors);
  EXPECT_EQ(parse_outcome_cache().get(content_hash(text)), outcome);
}

TEST(SyntaxServices, NoLanguageRowGivesNone) {
  // The text is the same for each path, so the path alone decides that there is no answer.
  for (const char* path : {"README.md", "notes.txt", "Dockerfile", "go.mod"}) {
    EXPECT_FALSE(parse_error_rows(path, "# Title\n").has_value()) << path;
    EXPECT_FALSE(outline_symbols(path, "# Title\n").has_value()) << path;
    EXPECT_FALSE(code_only_text(path, "# Title\n").has_value()) << path;
  }
}

// ---- outline_symbols ----

TEST(SyntaxOutline, NestedClassesAndMethods) {
  const std::string text =
      "class Outer:\n"             // 1
      "    def first(self):\n"     // 2
      "        def helper():\n"    // 3
      "            pass\n"         // 4
      "        return helper\n"    // 5
      "    def second(self):\n"    // 6
      "        pass\n"             // 7
      "    class Inner:\n"         // 8
      "        def deep(self):\n"  // 9
      "            pass\n"         // 10
      "        def deeper(self):\n"  // 11
      "            pass\n";        // 12
  EXPECT_EQ(outline("a.py", text), (std::vector<Entry>{{std::nullopt, "Outer", 1, 12},
                                                       {0, "first", 2, 5},
                                                       {0, "second", 6, 7},
                                                       {0, "Inner", 8, 12},
                                                       {3, "deep", 9, 10},
                                                       {3, "deeper", 11, 12}}));
}

TEST(SyntaxOutline, DecoratorsAndExportsAnchorTheEntry) {
  auto py = outline_symbols("a.py", "import x\n@cached\n@traced\ndef run():\n    pass\n");
  ASSERT_TRUE(py);
  ASSERT_EQ(py->size(), 1u);
  EXPECT_EQ((*py)[0].start_line, 2u);
  EXPECT_EQ((*py)[0].signature, "@cached");

  auto ts = outline_symbols("src/store.ts", "\nexport class Store {\r\n  get(): number { return 1; }\r\n}\r\n");
  ASSERT_TRUE(ts);
  ASSERT_GE(ts->size(), 2u);
  EXPECT_EQ((*ts)[0].name, "Store");
  EXPECT_EQ((*ts)[0].start_line, 2u);
  EXPECT_EQ((*ts)[0].signature, "export class Store {");
  EXPECT_EQ((*ts)[1].name, "get");
  EXPECT_EQ((*ts)[1].parent, 0u);
}

TEST(SyntaxOutline, RustEnumVariantsAreEntries) {
  const auto entries = outline("src/lib.rs", "enum Shape {\n    Circle,\n    Square(u32),\n}\n");
  EXPECT_EQ(entries, (std::vector<Entry>{{std::nullopt, "Shape", 1, 4}, {0, "Circle", 2, 2}, {0, "Square", 3, 3}}));
}

TEST(SyntaxOutline, CallsAreNeverEntries) {
  const auto entries = outline("app.js", "function main() {}\nmain();\nconst x = run(function inner() {});\n");
  // Neither the calls nor the function expression passed as an argument (its
  // kind contains "expression") are entries.
  EXPECT_EQ(entries, (std::vector<Entry>{{std::nullopt, "main", 1, 1}}));
}

// ---- code_only_text ----

TEST(SyntaxMask, IndentedPythonExcerptKeepsItsIndentation) {
  const std::string text =
      "        def load(self):\n"
      "            \"\"\"Loads it.\"\"\"\n"
      "            # read twice\n"
      "            return self.read('key')\n";
  // Each masked byte becomes one space: the 15-byte docstring after 12 spaces of indentation
  // leaves 27 spaces, and 'key' with its quotes leaves 5.
  const std::string expected =
      "        def load(self):\n"
      "                           \n"
      "                        \n"
      "            return self.read(     )\n";
  EXPECT_EQ(masked("pkg/store.py", text), expected);
}

TEST(SyntaxMask, TemplateSubstitutionsKeepTheirCode) {
  const std::string text = "const s = `hi ${name + 'x'} there`; // done\n";
  // The delimiters "${" and "}" stay with the code between them, while the string inside the
  // substitution is still blanked, quotes included.
  const std::string expected = "const s =     ${name +    }       ;        \n";
  EXPECT_EQ(masked("a.js", text), expected);
}

TEST(SyntaxMask, CharacterLiteralsByKind) {
  // Java's character_literal does not contain "char_literal"; Rust's does.
  EXPECT_EQ(masked("A.java", "class A { char c = 'x'; }\n"), "class A { char c = 'x'; }\n");
  EXPECT_EQ(masked("a.rs", "fn f() -> char { 'x' }\n"), "fn f() -> char {     }\n");
}

TEST(SyntaxMask, MultiByteCharactersBecomeSpacesAndCarriageReturnsToo) {
  const std::string text = "x = 1  # h\xc3\xa9\r\ny = 2\n";
  const std::string out = masked("a.py", text);
  // The two-byte "é" becomes two spaces, so byte offsets in the masked text still match the
  // source.
  EXPECT_EQ(out.size(), text.size());
  // The comment node ends after the "\r", which is blanked with it.
  EXPECT_EQ(out, "x = 1        \ny = 2\n");
}

TEST(SyntaxMask, CachedBySpecNameAndText) {
  const std::string text = "x = 'a'\n";
  auto first = code_only_text("one.py", text);
  auto second = code_only_text("two/other.pyi", text);
  ASSERT_TRUE(first && second);
  // Comparing addresses, not contents, shows that the second call reused the first result despite
  // its different path and extension.
  EXPECT_EQ(first->get(), second->get());  // the same shared string
}

// ---- deep nesting ----

TEST(SyntaxDeepNesting, ServicesWalkHundredThousandLevelsWithoutRecursion) {
  // On a 512 KiB stack this leaves about five bytes per level, far less than one call frame.
  const std::string text = nested_brackets(100000);
  std::string outcome_text, code;
  bool has_outline = false;
  run_on_small_stack([&] {
    auto outcome = parse_error_rows("deep.py", text);
    outcome_text = !outcome ? "none" : outcome->kind == ParseOutcome::Kind::Clean ? "clean" : "not clean";
    has_outline = outline_symbols("deep.py", text).has_value();
    auto masked_text = code_only_text("deep.py", text);
    code = masked_text ? **masked_text : "<none>";
  });
  EXPECT_EQ(outcome_text, "clean");
  EXPECT_TRUE(has_outline);
  EXPECT_EQ(code, text);
}

TEST(SyntaxDeepNesting, DeeplyNestedStringsAreMasked) {
  // JSON arrays, 50 000 deep, around one string: the string is blanked.
  std::string text;
  text.append(50000, '[');
  text += "\"s\"";
  text.append(50000, ']');
  std::string code;
  run_on_small_stack([&] {
    auto masked_text = code_only_text("deep.json", text);
    code = masked_text ? **masked_text : "<none>";
  });
  std::string expected = text;
  // The string starts right after the 50,000 opening brackets and takes three bytes with its
  // quotes.
  expected.replace(50000, 3, "   ");
  EXPECT_EQ(code, expected);
}

}  // namespace
}  // namespace quorvel
