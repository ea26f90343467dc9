#include <gtest/gtest.h>

#include "bindings/call_site.h"

using namespace quorvel;
namespace reason = binding_reason;

TEST(CallSiteMatch, FoldKeepsTheHighestGradeAndItsLines) {
  CallSiteMatch m;
  EXPECT_FALSE(m.matched());
  merge_call_match(m, GradedBinding::maybe(reason::kImportUnresolved), false, 4);
  EXPECT_EQ(m.grade, 1);
  EXPECT_EQ(m.reason, reason::kImportUnresolved);
  merge_call_match(m, GradedBinding::binds(), true, 7);
  EXPECT_EQ(m.grade, 2);
  EXPECT_EQ(m.reason, std::nullopt);
  EXPECT_EQ(m.lines, std::vector<uint32_t>{7});
  EXPECT_TRUE(m.reference_only);
  merge_call_match(m, GradedBinding::maybe(reason::kReceiverUnresolved), false, 9);  // lower: ignored
  EXPECT_EQ(m.lines, std::vector<uint32_t>{7});
  merge_call_match(m, GradedBinding::binds(), true, 7);  // same line twice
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
  // A first grade of 0 is kept too: it replaces the ungraded state.
  CallSiteMatch z;
  merge_call_match(z, GradedBinding::none(), false, 5);
  EXPECT_EQ(z.grade, 0);
  EXPECT_EQ(z.lines, std::vector<uint32_t>{5});
}

TEST(CallSiteMatch, BindingLanguageByExtension) {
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
