/*
 * Checks how graded matches of one call site fold into a CallSiteMatch, how a path picks its
 * binding language, and which lines belong to an import statement. The folding tests depend on the
 * order of their merges, because each expectation reads the state left by the merges before it.
 * The import tests build on each other: starts_import_statement is checked on single lines, then
 * handed to import_statement_lines as the predicate for statements that span several.
 */
#include <gtest/gtest.h>

#include "bindings/call_site.h"

using namespace quorvel;
namespace reason = binding_reason;

TEST(CallSiteMatch, FoldKeepsTheHighestGradeAndItsLines) {
  CallSiteMatch m;
  EXPECT_FALSE(m.matched());
  merge_call_match(m, GradedBinding::maybe(reason::kImportUnresolved), false, 4);
  EXPECT_EQ(m.grade, BindingGrade::Maybe);
  EXPECT_EQ(m.reason, reason::kImportUnresolved);
  merge_call_match(m, GradedBinding::binds(), true, 7);
  EXPECT_EQ(m.grade, BindingGrade::Binds);
  EXPECT_EQ(m.reason, std::nullopt);
  EXPECT_EQ(m.lines, std::vector<uint32_t>{7});
  EXPECT_TRUE(m.reference_only);
  merge_call_match(m, GradedBinding::maybe(reason::kReceiverUnresolved), false, 9);  // lower: ignored
  EXPECT_EQ(m.lines, std::vector<uint32_t>{7});
  merge_call_match(m, GradedBinding::binds(), true, 7);  // same line twice
  // At an equal grade new lines are appended in order of arrival, not sorted, so 3 follows 7. One
  // match that is not reference-only clears the flag.
  merge_call_match(m, GradedBinding::binds(), false, 3);
  EXPECT_EQ(m.lines, (std::vector<uint32_t>{7, 3}));
  EXPECT_FALSE(m.reference_only);
}

TEST(CallSiteMatch, EqualGradesKeepTheFirstReason) {
  CallSiteMatch m;
  merge_call_match(m, GradedBinding::maybe(reason::kAmbiguousModule), true, 1);
  merge_call_match(m, GradedBinding::maybe(reason::kImportUnresolved), true, 2);
  EXPECT_EQ(m.reason, reason::kAmbiguousModule);
  EXPECT_EQ(m.lines, (std::vector<uint32_t>{1, 2}));
  // A first None is kept too: it replaces the ungraded state.
  CallSiteMatch z;
  merge_call_match(z, GradedBinding::none(), false, 5);
  EXPECT_EQ(z.grade, BindingGrade::None);
  EXPECT_EQ(z.lines, std::vector<uint32_t>{5});
}

TEST(CallSiteMatch, BindingLanguageByExtension) {
  // Case is ignored and only the last extension counts, so x.py.bak is Other. A name that is just
  // a dot and letters has no extension, and a trailing "/" or "/." is dropped before the name is
  // read.
  const std::pair<const char*, BindingLanguage> cases[] = {
      {"x.mts", BindingLanguage::JavaScript}, {"src/X.TSX", BindingLanguage::JavaScript},
      {"x.pyi", BindingLanguage::Python},     {"a/b.PY", BindingLanguage::Python},
      {"x.py.bak", BindingLanguage::Other},   {"Makefile", BindingLanguage::Other},
      {".py", BindingLanguage::Other},        {"dir/.py", BindingLanguage::Other},
      {"a/b.js/", BindingLanguage::JavaScript}, {"a/b.cjs/.", BindingLanguage::JavaScript},
      {"..", BindingLanguage::Other},         {"", BindingLanguage::Other},
      {"a.d.ts", BindingLanguage::JavaScript},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(binding_language(path), want) << path;
}

TEST(CallSiteMatch, ImportStatementLines) {
  const std::pair<const char*, bool> cases[] = {
      {"import os", true},
      {"    from x import y", true},
      {"export { a } from './b'", true},
      {"export { a }", false},
      {"exports.foo = 1", false},
      {"from", false},
      {"from ", false},
      {"importer()", false},
      {"\timport x", true},
      {"export * from 'x'", true},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(starts_import_statement(line), want) << line;
}

// Every line of a statement that runs over several lines is an import line
// exactly when its one-line form is.
TEST(CallSiteMatch, LinesOfMultiLineImportStatements) {
  struct Case {
    const char* text;
    std::vector<bool> want;
  };
  // An export's first line cannot be judged alone: "export {" counts only when the closing line
  // brings a from, so the two export blocks in one text get opposite answers.
  const Case cases[] = {
      {"import {\n  render,\n} from './view';\nrender();", {true, true, true, false}},
      {"import {\n  other,\n  render\n} from \"./view\"\nx", {true, true, true, true, false}},
      {"import type {\n  Props,\n} from './types';", {true, true, true}},
      {"export {\n  render,\n} from './view';\nexport {\n  render,\n};", {true, true, true, false, false, false}},
      {"from pkg.mod import (\n    foo,\n    bar\n)\nfoo()", {true, true, true, true, false}},
      {"x = {\n  render,\n}\nimport os", {false, false, false, true}},
      // A bracket that never closes, or a call among the names: the first line only.
      {"import {\n  render,\nrender()", {true, false, false}},
      {"import {\n  render(1),\n} from './view';", {true, false, false}},
      // Brackets inside quotes are not counted.
      {"from x import ('(',\n    y)\ny()", {true, true, false}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> lines;
    std::string_view rest = c.text;
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
      lines.push_back(rest.substr(0, nl));
    // The last piece has no newline after it, so the loop leaves it in rest; without this push the
    // result would be one entry short of want.
    lines.push_back(rest);
    EXPECT_EQ(import_statement_lines(lines, starts_import_statement), c.want) << c.text;
  }
}
