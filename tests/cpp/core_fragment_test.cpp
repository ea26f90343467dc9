#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "types/fragment.h"
#include "types/fragment_id.h"
#include "types/identifiers.h"
#include "types/siphash.h"
#include "types/string_set.h"
#include "types/test_path.h"
#include "util/regex.h"
#include "util/text.h"

using namespace quorvel;

// Reference values from an independent SipHash-1-3 (zero keys) computation:
// CPython 3.11's bytes hash with PYTHONHASHSEED=0 (siphash13), cross-checked
// against a separate pure-Python implementation.
TEST(CoreFragmentId, SipHash13MatchesReferenceVectors) {
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);
  EXPECT_EQ(siphash13("abcdefgh"), 0x3f7b849c0b8e35eaULL);  // exactly one block
  std::string fifteen;
  for (char c = 0; c < 15; ++c) fifteen += c;
  EXPECT_EQ(siphash13(fifteen), 0xf30eb725bb91c9eaULL);  // block plus a 7-byte tail
}

TEST(CoreFragmentId, HashOfPathAndSpanMatchesReference) {
  struct Case {
    const char* path;
    uint32_t start, end;
    uint64_t hash;
  };
  const Case cases[] = {
      {"a.py", 10, 10, 0x0407cdb949cdcefbULL},
      {"a.py", 10, 7, 0x0407cdb949cdcefbULL},  // end raised to start before hashing
      {"src/lib/very_long_module_name.rs", 1, 200, 0x98534c93495075f1ULL},
      {"", 1, 1, 0x8c1a2387240694ebULL},
      {"h\xC3\xA9llo/\xC3\xBC.py", 3, 4, 0x53bb03ad6161f05cULL},
      {"abc.pyi", 1, 2, 0x1905ddaad82f5e15ULL},            // 0xFF ends the first block
      {"abcd.pyi", 65536, 70000, 0x684284aa8f0cff28ULL},  // the path fills the first block
  };
  for (const Case& c : cases) EXPECT_EQ(FragmentId::make(c.path, c.start, c.end).hash, c.hash) << c.path;
  EXPECT_EQ(FragmentId().hash, 0x8c1a2387240694ebULL);
}

TEST(CoreFragmentId, SpanEqualityAndOrder) {
  FragmentId raised = FragmentId::make("a.py", 10, 7);
  EXPECT_EQ(raised.start_line, 10u);
  EXPECT_EQ(raised.end_line, 10u);
  EXPECT_EQ(raised, FragmentId::make("a.py", 10, 10));

  FragmentId a1 = FragmentId::make("a.py", 1, 5);
  FragmentId a2 = FragmentId::make("a.py", 1, 6);
  EXPECT_FALSE(a1 == a2);
  EXPECT_LT(a1, a2);
  // Path bytes first: 'B' (0x42) before 'a' (0x61); a non-ASCII byte after both.
  std::vector<FragmentId> ids = {FragmentId::make("\xC3\xA9.py", 1, 1), a2, FragmentId::make("B.py", 9, 9),
                                 a1, FragmentId::make("a.py", 0, 100)};
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> order;
  for (const auto& id : ids) order.push_back(std::string(id.path_str()) + ":" + std::to_string(id.start_line) + "-" +
                                             std::to_string(id.end_line));
  EXPECT_EQ(order, (std::vector<std::string>{"B.py:9-9", "a.py:0-100", "a.py:1-5", "a.py:1-6", "\xC3\xA9.py:1-1"}));

  FragmentIdSet set = {a1, FragmentId::make(std::string("a.py"), 1, 5), a2};
  EXPECT_EQ(set.size(), 2u);
}

TEST(CoreFragmentId, IdentifiersAndTerms) {
  const std::string text = "Foo foo FOO x_1 ab a\xC3\xA9 9zz";
  IdentifierSet ids = extract_identifiers(text, 3);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"foo", "x_1", "a\xC3\xA9"}));
  // "aé" is two characters but three bytes; a match may start inside a word ("9zz" gives "zz").
  IdentifierSet short_ids = extract_identifiers(text, 2);
  EXPECT_TRUE(short_ids.count("ab") && short_ids.count("zz"));
  EXPECT_EQ(identifier_terms("Foo foo FOO x_1 ab", 3), (std::vector<std::string>{"foo", "foo", "foo", "x_1"}));
  EXPECT_EQ(identifier_terms("\xC3\x89tat AB_\xC3\x89T\xC3\x89", 2),
            (std::vector<std::string>{"tat", "ab_\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(identifier_lengths().min_identifier_length, 2u);
  EXPECT_EQ(identifier_lengths().min_term_length, 3u);
}

// Random texts, mostly ASCII (read byte by byte) and some with other letters,
// digits and marks (read by the pattern): the identifiers are the pattern's
// matches, lower-cased, on both roads.
TEST(CoreFragmentId, IdentifiersAreThePatternsMatches) {
  const Regex pattern("[A-Za-z_]\\w*");
  const std::vector<std::string> pieces = {"a", "Z", "q", "_", "0", "9", " ", "\n", ".", "(", "$", "-", "'",
                                           "\xC3\xA9", "\xC3\x89", "\xD9\xA3", "\xCC\x81", "\xE2\x80\xBF", "\xC3\x9F"};
  uint64_t state = 28;
  auto next = [&state] { return (state = state * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const bool ascii_only = round % 3 != 0;
    const size_t length = next() % 40;
    for (size_t i = 0; i < length; ++i) text += pieces[next() % (ascii_only ? 13 : pieces.size())];
    for (size_t min_len : {1u, 2u, 3u}) {
      std::vector<std::string> expected;
      pattern.for_each(text, [&](const RegexMatch& m) {
        if (m.end() - m.start() >= min_len) expected.push_back(to_lower(text.substr(m.start(), m.end() - m.start())));
        return true;
      });
      ASSERT_EQ(identifier_terms(text, min_len), expected) << text;
      const IdentifierSet ids = extract_identifiers(text, min_len);
      ASSERT_EQ(std::set<std::string>(ids.begin(), ids.end()), std::set<std::string>(expected.begin(), expected.end()))
          << text;
    }
  }
}

// A fragment's identifier list walks its set's members in the set's order
// and finds exactly them, for sets of every size (the index's probes wrap
// around and collide); words of other lengths, prefixes and empty texts are
// no members.
TEST(CoreFragmentId, IdentifierListKeepsTheSetsOrderAndMembers) {
  uint64_t state = 5;
  auto next = [&state] { return (state = state * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  for (size_t n : {0u, 1u, 2u, 3u, 7u, 64u, 1000u}) {
    IdentifierSet set;
    while (set.size() < n) set.insert(std::string(1 + next() % 12, static_cast<char>('a' + next() % 3)) + "_" +
                                      std::to_string(next() % 5000));
    const IdentifierList list(set);
    ASSERT_EQ(list.size(), set.size());
    EXPECT_EQ(list.empty(), set.empty());
    std::vector<std::string_view> walked(list.begin(), list.end());
    std::vector<std::string_view> wanted(set.begin(), set.end());
    EXPECT_EQ(walked, wanted) << n;
    for (size_t i = 0; i < walked.size(); ++i) EXPECT_EQ(list.at(i), walked[i]);
    for (const std::string& w : set) {
      EXPECT_TRUE(list.contains(w)) << w;
      EXPECT_FALSE(list.contains(w + "x")) << w;
      const std::string prefix = w.substr(0, w.size() - 1);
      EXPECT_EQ(list.contains(prefix), set.count(prefix) > 0) << w;
    }
    EXPECT_FALSE(list.contains(""));
    EXPECT_EQ(list.count("absent_word"), 0u);
    EXPECT_EQ(list.members(), set);
  }
  // Made from a text, as fragments keep them: the members of
  // extract_identifiers in its set's order, for texts of every size (the
  // set rehashes as it grows) and with words of other scripts.
  for (size_t words : {0u, 1u, 5u, 40u, 300u, 5000u}) {
    std::string text;
    for (size_t i = 0; i < words; ++i)
      text += (i % 7 == 3 ? "\xC3\x89t" : "W") + std::to_string(next() % (words + 1)) + (i % 5 ? " " : "\n");
    const IdentifierSet set = extract_identifiers(text, 2);
    const std::shared_ptr<const IdentifierList> made = identifier_list(text, 2);
    std::vector<std::string_view> walked(made->begin(), made->end());
    std::vector<std::string_view> wanted(set.begin(), set.end());
    EXPECT_EQ(walked, wanted) << words;
  }
}

TEST(CoreFragmentId, TestPathRule) {
  const char* test_paths[] = {
      "src/__tests__/a.js", "Tests/helpers.py", "pkg/foo_test.go", "app/user.spec.ts", "lib/selftests.c",
      "src/FooTest.java",   "src/TestFoo.java", "src/UserSpecs.rb", "a/.test",         "src/SpecsX.rb",
      "x/test",             "src/TestsÉ.kt",    "a/spec/b/c.py",    "foo-SPEC.js",
      // Upper-case words of the longest lengths in the tables.
      "a/__TESTS__/b.js",   "a/b/SELFTESTS.c",  "src/a_TEST.py",
      // Components as the path rules read them: a leading "/", repeated
      // slashes and "." pieces, a ".." before the file.
      "/abs/tests/x.py",    "./test/x.py",      "a//./spec//b.py",  "a/../b_test.py", "/test",
  };
  const char* other_paths[] = {
      "src/Testament.java", "src/contest.py", "src/latest.rs", "src/testing.py", "",
      "src/..",             "Tes",            "src/Test1.java" /* fifth char is a digit, no suffix */,
      "src/testdata/x.go",  "src/Tested.py",
      // One letter longer than a table word; letters that only look alike
      // (a Cyrillic Т, a Greek Ε).
      "src/__tests__x/a.py", "src/\xD0\xA2" "ESTS/a.py", "src/T\xCE\x95" "ST.py",
      // No file name to read: the root, nothing but slashes and dots, a
      // last ".." under a test-like stem.
      "/", "//", ".", "./", "a_test/..", "/./",
  };
  for (const char* p : test_paths) EXPECT_TRUE(is_test_path(p)) << p;
  for (const char* p : other_paths) EXPECT_FALSE(is_test_path(p)) << p;
}

TEST(CoreFragmentId, SmallHelpers) {
  EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
  EXPECT_EQ(truncate_chars("ab", 0), "");
  auto set = string_set({"a", "b", "a"});
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.count("b"));
}

TEST(CoreFragment, KindTextsAndChangedOrSelected) {
  EXPECT_EQ(fragment_kind_text(FragmentKind::Function), "function");
  EXPECT_EQ(fragment_kind_text(FragmentKind::Excerpt), "excerpt");
  EXPECT_EQ(fragment_kind_text(FragmentKind::InterfaceSignature), "interface_signature");
  EXPECT_EQ(fragment_kind_text(FragmentKind::EnumSignature), "enum_signature");
  for (int i = 0; i < kFragmentKindCount; ++i) {
    auto kind = static_cast<FragmentKind>(i);
    EXPECT_EQ(fragment_kind_from_text(fragment_kind_text(kind)), kind);
  }
  EXPECT_EQ(fragment_kind_from_text("Function"), std::nullopt);

  Fragment f;
  f.id = FragmentId::make("a.py", 1, 3);
  f.kind = FragmentKind::Function;
  FragmentIdSet none, with = {f.id};
  EXPECT_FALSE(is_changed_or_selected(f, none, none));
  EXPECT_TRUE(is_changed_or_selected(f, with, none));
  EXPECT_TRUE(is_changed_or_selected(f, none, with));
  f.kind = FragmentKind::Excerpt;
  EXPECT_TRUE(is_changed_or_selected(f, none, none));
}
