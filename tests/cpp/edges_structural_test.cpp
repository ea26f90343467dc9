// Containment, sibling and test edges, and the test-file naming rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "edges/base.h"
#include "edges/structural/containment.h"
#include "edges/structural/sibling.h"
#include "edges/structural/testing.h"
#include "edges/structural/testing_internal.h"
#include "edges/weights.h"
#include "edges/weights_internal.h"
#include "edges_test_support.h"
#include "resource/run_state.h"
#include "types/fragment.h"

namespace quorvel {
namespace {

// One fragment in short form. The defaults let a case leave out the content and the token count
// when only paths and line ranges matter.
struct Spec {
  std::string path;
  uint32_t start;
  uint32_t end;
  std::string content = {};
  uint32_t tokens = 0;
};

// The fragments keep the order of the specs, so a case can also test input that is not sorted. All
// get the kind Function, so no expectation here can depend on differing kinds.
std::vector<Fragment> make_fragments(const std::vector<Spec>& specs) {
  std::vector<Fragment> out;
  for (const Spec& s : specs) {
    Fragment f;
    f.id = FragmentId::make(s.path, s.start, s.end);
    f.content = make_shared_text(s.content);
    f.token_count = s.tokens;
    f.kind = FragmentKind::Function;
    out.push_back(std::move(f));
  }
  return out;
}

using edges_test::dump;
using edges_test::EdgeList;
using edges_test::expect_edges;

// ---- Containment ----

TEST(EdgesContainment, LinksEachFragmentToItsInnermostEncloser) {
  // The inner fragment points to its encloser at 0.5, and the encloser points back at 0.5 * 0.7 =
  // 0.35.
  const double w = 0.5, back = 0.5 * 0.7;
  struct Case {
    const char* name;
    std::vector<Spec> fragments;
    EdgeList expected;
  };
  // Each key is source, then target, as path:start-end. In the three-level case 20-30 links to
  // 10-50 but not to 1-100, even though the input is unsorted. In the case of the overlapping top,
  // 40-60 lies inside 1-100 but gets no edge, because 10-50 starts later than 1-100 and only
  // partly overlaps it. Equal spans enclose each other in neither direction.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one fragment per file", {{"a.py", 1, 100}, {"b.py", 10, 20}}, {}},
      {"class with two methods",
       {{"a.py", 1, 100}, {"a.py", 10, 20}, {"a.py", 30, 40}},
       {{{"a.py:10-20", "a.py:1-100"}, w},
        {{"a.py:1-100", "a.py:10-20"}, back},
        {{"a.py:30-40", "a.py:1-100"}, w},
        {{"a.py:1-100", "a.py:30-40"}, back}}},
      {"three levels link through the chain only",
       {{"a.py", 20, 30}, {"a.py", 1, 100}, {"a.py", 10, 50}},
       {{{"a.py:20-30", "a.py:10-50"}, w},
        {{"a.py:10-50", "a.py:20-30"}, back},
        {{"a.py:10-50", "a.py:1-100"}, w},
        {{"a.py:1-100", "a.py:10-50"}, back}}},
      {"same start line: the longer encloses",
       {{"a.py", 10, 20}, {"a.py", 10, 50}},
       {{{"a.py:10-20", "a.py:10-50"}, w}, {{"a.py:10-50", "a.py:10-20"}, back}}},
      {"one line on the encloser's last line",
       {{"a.py", 1, 10}, {"a.py", 10, 10}},
       {{{"a.py:10-10", "a.py:1-10"}, w}, {{"a.py:1-10", "a.py:10-10"}, back}}},
      {"partial overlap links nothing, a later fragment links to the top",
       {{"a.py", 1, 50}, {"a.py", 40, 80}, {"a.py", 60, 70}},
       {{{"a.py:60-70", "a.py:40-80"}, w}, {{"a.py:40-80", "a.py:60-70"}, back}}},
      {"an overlapping top hides outer enclosers",
       {{"a.py", 1, 100}, {"a.py", 10, 50}, {"a.py", 40, 60}},
       {{{"a.py:10-50", "a.py:1-100"}, w}, {{"a.py:1-100", "a.py:10-50"}, back}}},
      {"equal spans", {{"a.py", 5, 9}, {"a.py", 5, 9}}, {}},
      {"different files never link", {{"a.py", 1, 100}, {"b.py", 10, 20}, {"c.py", 30, 40}}, {}},
  };
  // One builder serves every case, so anything it carried over from one build to the next would
  // show up as wrong edges in a later case.
  ContainmentEdgeBuilder builder;
  for (const Case& c : cases) {
    const auto fragments = make_fragments(c.fragments);
    expect_edges(builder.build(fragments, std::nullopt), c.expected, c.name);
  }
}

// ---- Siblings ----

TEST(EdgesSibling, LinksRepresentativesOfFilesInOneDirectory) {
  SiblingEdgeBuilder builder;
  // Siblings have no direction of their own, so both ways carry the same weight, unlike the
  // containment edges above.
  const double w = 0.05;
  // a/x.py and a/b/y.py are in different directories; a/z.py has two
  // fragments of which the one with more tokens represents it.
  const auto fragments = make_fragments({{"a/x.py", 1, 5, "", 3},
                                         {"a/b/y.py", 1, 5, "", 3},
                                         {"a/z.py", 1, 3, "", 2},
                                         {"a/z.py", 5, 9, "", 7},
                                         {"solo/only.py", 1, 2},
                                         {"x.py", 1, 2},
                                         {"y.py", 3, 4}});
  // The fragment a/z.py:1-3 has 2 tokens against 7 and gets no edge at all. The file in solo has
  // no partner, and x.py and y.py, which have no directory part, count as sharing one.
  expect_edges(builder.build(fragments, std::nullopt),
               {{{"a/x.py:1-5", "a/z.py:5-9"}, w},
                {{"a/z.py:5-9", "a/x.py:1-5"}, w},
                {{"x.py:1-2", "y.py:3-4"}, w},
                {{"y.py:3-4", "x.py:1-2"}, w}},
               "siblings");
  EXPECT_EQ(builder.category(), std::optional<std::string_view>("sibling"));
  EXPECT_EQ(builder.name(), "sibling");
}

// A directory with many files would otherwise give a number of edges that grows with the square of
// its size, so the builder links only a bounded number of files. Which ones are kept must not
// depend on the order of the input.
TEST(EdgesSibling, CapsADirectoryAtTheFirstFilesInByteOrder) {
  // 25 files: the upper-case name sorts first, then a00..a23; only the first
  // 20 (Z.py, a00..a18) are linked, all pairs both ways.
  std::vector<Spec> specs;
  // The names are added from a23 down to a00 with Z.py last, the reverse of byte order, so a
  // builder that simply took the first 20 fragments would fail.
  for (int i = 23; i >= 0; --i) {
    char name[16];
    // The two-digit padding makes byte order agree with numeric order. Without it a10 would sort
    // before a2 and the expected cut after a18 would be wrong.
    std::snprintf(name, sizeof name, "d/a%02d.py", i);
    specs.push_back({name, 1, 2});
  }
  specs.push_back({"d/Z.py", 1, 2});
  const auto fragments = make_fragments(specs);
  const EdgeList got = dump(SiblingEdgeBuilder().build(fragments, std::nullopt));
  // 20 linked files with 19 partners each give 20 * 19 = 380 directed edges.
  EXPECT_EQ(got.size(), 380u);
  std::map<std::string, int> degree;
  for (const auto& [k, w] : got) {
    EXPECT_DOUBLE_EQ(w, 0.05);
    // Counts outgoing edges only, since the first part of the key is the source. As each pair is
    // linked both ways, a linked file has 19.
    ++degree[k.first];
  }
  // The size has to be checked before the lookups below, because operator[] on the map inserts a
  // missing key. For the same reason the files past the cap are checked with count().
  EXPECT_EQ(degree.size(), 20u);
  EXPECT_EQ(degree["d/Z.py:1-2"], 19);
  EXPECT_EQ(degree["d/a18.py:1-2"], 19);
  EXPECT_EQ(degree.count("d/a19.py:1-2"), 0u);
  EXPECT_EQ(degree.count("d/a23.py:1-2"), 0u);
  // The numbers 380, 20 and 19 above were worked out for this limit, so a change of the limit
  // means reworking them and the number of files.
  EXPECT_EQ(group_fanout_limit(), 20u);
}

// ---- Test-file naming rules ----

TEST(EdgesTestNaming, SubjectNames) {
  // An empty subject and no subject are different answers: test_ has the form of a test name with
  // nothing after it, while latest has no such form. Only one marker is removed, and the prefix
  // goes first, so test_parser_test gives parser_test and x.spec.test gives x.spec. A suffix such
  // as IT needs a lower-case letter before it, as fooIT against FOOIT shows. Subjects are returned
  // in lower case.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"test_parser", "parser"},
      {"Test_Parser", "parser"},
      {"test_parser_test", "parser_test"},
      {"parser_test", "parser"},
      {"parser.test", "parser"},
      {"api.users.test", "api.users"},
      {"Parser.spec", "parser"},
      {"TestParser", "parser"},
      {"ParserTests", "parser"},
      {"ParserSpec", "parser"},
      {"ParserIT", "parser"},
      {"ParserTest", "parser"},
      {"test_", ""},
      {"_test", ""},
      {"x.spec.test", "x.spec"},
      {"fooIT", "foo"},
      {"FOOIT", std::nullopt},
      {"TestÉclair", std::nullopt},
      {"Testing", std::nullopt},
      {"Test", std::nullopt},
      {"Spec", std::nullopt},
      {"Tests", std::nullopt},
      {"HTTPIT", std::nullopt},
      {"latest", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [stem, want] : cases) EXPECT_EQ(test_subject_name(stem), want) << stem;
}

TEST(EdgesTestNaming, TestFilesAndCandidateStems) {
  // The extension .t marks a test by itself in either letter case, while .tt does not.
  EXPECT_TRUE(is_test_file("lib/data.t"));
  EXPECT_TRUE(is_test_file("lib/data.T"));
  EXPECT_FALSE(is_test_file("lib/data.tt"));
  // The stem util says nothing about tests, so here the directory decides.
  EXPECT_TRUE(is_test_file("tests/util.py"));
  // This stem has no subject in the table above, yet the file counts as a test. Being a test file
  // and having a subject are separate questions, and a caller cannot derive one from the other.
  EXPECT_TRUE(is_test_file("src/TestÉclair.java"));
  EXPECT_FALSE(is_test_file("src/parser.py"));

  using V = std::vector<std::string>;
  // Each extension gets the two underscore forms first. Kotlin adds the class suffixes in lower
  // case, and .tsx adds the dotted forms, which .mts does not get. The comparison is between
  // vectors, so the order counts too.
  EXPECT_EQ(candidate_test_stems("util", ".py"), (V{"test_util", "util_test"}));
  EXPECT_EQ(candidate_test_stems("util", ".kt"),
            (V{"test_util", "util_test", "utiltest", "utiltests", "utilspec", "utilit"}));
  EXPECT_EQ(candidate_test_stems("util", ".tsx"), (V{"test_util", "util_test", "util.test", "util.spec"}));
  EXPECT_EQ(candidate_test_stems("util", ".mts"), (V{"test_util", "util_test"}));
}

// ---- Test edges ----

TEST(EdgesTest, RelatedFiles) {
  TestEdgeBuilder builder;
  using V = std::vector<std::string>;
  // The stem parser appears with three extensions and in several directories, so a match that
  // ignored the extension would return too many paths.
  const V candidates = {"tests/test_parser.py", "tests/test_parser.js", "docs/parser_test.md", "lib/parser.py",
                        "other/parser.py",      "src/parser.py"};
  // A source looks for test files of its own extension.
  EXPECT_EQ(builder.related_files(V{"src/parser.py"}, candidates, std::nullopt, nullptr),
            (V{"tests/test_parser.py"}));
  // A test looks for every candidate with the subject's stem and its
  // extension, test or not; a changed path is never returned, and a path
  // found for two changed files is listed twice.
  EXPECT_EQ(builder.related_files(V{"tests/test_parser.py", "src/parser.py"}, candidates, std::nullopt, nullptr),
            (V{"lib/parser.py", "other/parser.py"}));
  // Both changed names lead to the subject parser, one by its prefix and one by its suffix.
  // Neither changed file is a source, so src/parser.py is returned this time.
  EXPECT_EQ(builder.related_files(V{"tests/test_parser.py", "tests/parser_test.py"}, candidates, std::nullopt,
                                  nullptr),
            (V{"lib/parser.py", "other/parser.py", "src/parser.py", "lib/parser.py", "other/parser.py",
               "src/parser.py"}));
  // A file can be a test by its directory and still have no subject, in which case there is
  // nothing to look for.
  EXPECT_TRUE(builder.related_files(V{"tests/conftest.py"}, candidates, std::nullopt, nullptr).empty());
}

TEST(EdgesTest, BuildLinksTestsToTheirSubjects) {
  // The forward weight depends on the evidence: direct when the test imports the module, naming
  // when only the names match. The way back is 0.3 in both cases.
  const double direct = 0.6, naming = 0.5, reverse = 0.3;
  struct Case {
    const char* name;
    std::vector<Spec> fragments;
    EdgeList expected;
  };
  // With app.mypkg.parser it is enough that the tail mypkg.parser fits the source path. Importing
  // only the package, as in the Go case too, leaves the weight at naming. An import in fragment
  // 7-9 raises the weight, but the edge still starts at 1-5, the fragment with more tokens. With
  // equal token counts the first fragment, a/util.py:1-3, stands for its file. The name
  // test_fixtures.py does have a subject, but tests/fixtures.py is itself a test file and so no
  // target.
  std::vector<Case> cases = {
      {"same directory wins",
       {{"pkg/test_parser.py", 1, 5}, {"pkg/parser.py", 1, 9}, {"other/parser.py", 1, 9}},
       {{{"pkg/test_parser.py:1-5", "pkg/parser.py:1-9"}, naming},
        {{"pkg/parser.py:1-9", "pkg/test_parser.py:1-5"}, reverse}}},
      {"from-import of the module is direct",
       {{"tests/test_parser.py", 1, 5, "from mypkg.parser import parse\n"}, {"src/mypkg/parser.py", 1, 9}},
       {{{"tests/test_parser.py:1-5", "src/mypkg/parser.py:1-9"}, direct},
        {{"src/mypkg/parser.py:1-9", "tests/test_parser.py:1-5"}, reverse}}},
      {"import of a dotted tail is direct",
       {{"tests/test_parser.py", 1, 5, "x = 1\n  import app.mypkg.parser\n"}, {"src/mypkg/parser.py", 1, 9}},
       {{{"tests/test_parser.py:1-5", "src/mypkg/parser.py:1-9"}, direct},
        {{"src/mypkg/parser.py:1-9", "tests/test_parser.py:1-5"}, reverse}}},
      {"importing the package only is naming",
       {{"tests/test_parser.py", 1, 5, "from mypkg import parser\nfrom . import parser\n"},
        {"src/mypkg/parser.py", 1, 9}},
       {{{"tests/test_parser.py:1-5", "src/mypkg/parser.py:1-9"}, naming},
        {{"src/mypkg/parser.py:1-9", "tests/test_parser.py:1-5"}, reverse}}},
      {"an import in a later fragment of the test file counts",
       {{"tests/test_parser.py", 1, 5, "def test(): pass\n", 9},
        {"tests/test_parser.py", 7, 9, "import mypkg.parser\n", 1},
        {"src/mypkg/parser.py", 1, 9}},
       {{{"tests/test_parser.py:1-5", "src/mypkg/parser.py:1-9"}, direct},
        {{"src/mypkg/parser.py:1-9", "tests/test_parser.py:1-5"}, reverse}}},
      {"JVM import names the class",
       {{"src/test/java/com/acme/FooTest.java", 1, 5, "package com.acme;\nimport com.acme.Foo;\n"},
        {"src/main/java/com/acme/Foo.java", 1, 9}},
       {{{"src/test/java/com/acme/FooTest.java:1-5", "src/main/java/com/acme/Foo.java:1-9"}, direct},
        {{"src/main/java/com/acme/Foo.java:1-9", "src/test/java/com/acme/FooTest.java:1-5"}, reverse}}},
      {"Go test beside its source",
       {{"pkg/parser_test.go", 1, 5, "import \"example.com/pkg\"\n"}, {"pkg/parser.go", 1, 9}},
       {{{"pkg/parser_test.go:1-5", "pkg/parser.go:1-9"}, naming},
        {{"pkg/parser.go:1-9", "pkg/parser_test.go:1-5"}, reverse}}},
      {"no subject, and test files are never targets",
       {{"tests/conftest.py", 1, 5}, {"conftest.py", 1, 5}, {"test_fixtures.py", 1, 5}, {"tests/fixtures.py", 1, 5}},
       {}},
      {"two fragments of one source give one pair",
       {{"a/test_util.py", 1, 5}, {"a/util.py", 1, 3}, {"a/util.py", 5, 9}},
       {{{"a/test_util.py:1-5", "a/util.py:1-3"}, naming}, {{"a/util.py:1-3", "a/test_util.py:1-5"}, reverse}}},
  };
  // Eight source files of that name in other directories are all linked;
  // nine make the name ambiguous.
  Case eight{"eight candidates", {{"tests/test_parser.py", 1, 5}}, {}};
  // None of these directories is that of the test, so the rule that the same directory wins cannot
  // narrow the choice. The test has no content either, which leaves each edge at the naming
  // weight.
  for (int i = 0; i < 8; ++i) {
    const std::string path = "d" + std::to_string(i) + "/parser.py";
    eight.fragments.push_back({path, 1, 9});
    eight.expected[{"tests/test_parser.py:1-5", path + ":1-9"}] = naming;
    eight.expected[{path + ":1-9", "tests/test_parser.py:1-5"}] = reverse;
  }
  // Copied only after the loop has filled the fragments of the case before it. The expected list
  // stays empty because the ninth file removes all the edges, not just its own.
  Case nine{"nine candidates", eight.fragments, {}};
  nine.fragments.push_back({"d8/parser.py", 1, 9});
  cases.push_back(eight);
  cases.push_back(nine);

  TestEdgeBuilder builder;
  for (const Case& c : cases) {
    const auto fragments = make_fragments(c.fragments);
    expect_edges(builder.build(fragments, std::nullopt), c.expected, c.name);
  }
  // The category and the name differ here, unlike for siblings, so neither can stand in for the
  // other.
  EXPECT_EQ(builder.category(), std::optional<std::string_view>("test_edge"));
  EXPECT_EQ(builder.name(), "test");
}

TEST(EdgesTest, ModuleNamesUseTheRoot) {
  // Absolute fragment paths lose the root before the module name is taken.
  const auto fragments = make_fragments({{"/repo/tests/test_parser.py", 1, 5, "import mypkg.parser\n"},
                                         {"/repo/src/mypkg/parser.py", 1, 9}});
  // The ids in the result keep the absolute paths; the root is removed only to work out module
  // names. The weight 0.6 shows that the import was recognised, since a match by name alone would
  // give 0.5. If the edge is missing, at() throws and the test fails.
  const EdgeList got = dump(TestEdgeBuilder().build(fragments, std::string_view("/repo")));
  EXPECT_DOUBLE_EQ(got.at({"/repo/tests/test_parser.py:1-5", "/repo/src/mypkg/parser.py:1-9"}), 0.6);
}

// ---- Shared properties ----

TEST(EdgesStructural, NamesAndKinds) {
  ContainmentEdgeBuilder containment;
  SiblingEdgeBuilder sibling;
  TestEdgeBuilder test;
  EXPECT_EQ(containment.name(), "containment");
  // Containment belongs to no category, while the sibling and test builders name one.
  EXPECT_EQ(containment.category(), std::nullopt);
  EXPECT_TRUE(containment.related_files(std::vector<std::string>{"a.py"}, std::vector<std::string>{"b.py"},
                                        std::nullopt, nullptr)
                  .empty());
  // Going through base pointers checks what callers of the common interface see. Each kind that a
  // builder says it emits must have an entry in the weight table, or the lookup gives null.
  for (const EdgeBuilder* b : std::vector<const EdgeBuilder*>{&containment, &sibling, &test}) {
    EXPECT_FALSE(b->is_fallback());
    EXPECT_FALSE(b->emitted_kinds().empty()) << b->name();
    for (std::string_view kind : b->emitted_kinds()) EXPECT_NE(find_edge_type_weight(kind), nullptr) << kind;
  }
  EXPECT_NE(make_containment_edge_builder(), nullptr);
  EXPECT_EQ(make_sibling_edge_builder()->name(), "sibling");
  EXPECT_EQ(make_test_edge_builder()->name(), "test");
}

// A run cancelled while a builder walks its fragments ends the walk: the
// sibling and test builders answer the edges so far, here none, rather than
// linking every file of a big tree after the cancel.
TEST(EdgesStructural, ACancelledRunEndsTheSiblingAndTestWalks) {
  // Ten sources and their ten tests share each of 30 directories. That makes 20 files per
  // directory, exactly the sibling cap, and gives the test builder a subject beside each test.
  std::vector<Spec> specs;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    specs.push_back({"d" + std::to_string(i / 10) + "/m" + n + ".py", 1, 2});
    specs.push_back({"d" + std::to_string(i / 10) + "/test_m" + n + ".py", 1, 2});
  }
  const auto fragments = make_fragments(specs);
  const SiblingEdgeBuilder sibling;
  const TestEdgeBuilder tests;
  // The casts give both list elements the same type, which a braced list in a range-for needs.
  for (const EdgeBuilder* builder : {static_cast<const EdgeBuilder*>(&sibling), static_cast<const EdgeBuilder*>(&tests)}) {
    // The same input must give edges before the cancel; otherwise the zero below would prove
    // nothing.
    EXPECT_GT(builder->build(fragments, std::nullopt).size(), 0u) << builder->name();
    // With no limits and no budget, the cancel is the only thing that can end this run early.
    const RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
    run->cancel_flag()->cancel();
    // The run is cancelled before it becomes current, so the builder meets the flag from its first
    // check. The guard lasts only for this pass of the loop, and the next builder's first build
    // relies on the cancelled run no longer being current.
    CurrentRunGuard guard(run);
    EXPECT_EQ(builder->build(fragments, std::nullopt).size(), 0u) << builder->name();
  }
}

// The containment walks stop with the run too: 5,000 files of a class and
// its method each, more than one polling stride of fragments.
TEST(EdgesStructural, ACancelledRunEndsTheContainmentWalks) {
  std::vector<Spec> specs;
  for (int i = 0; i < 5000; ++i) {
    specs.push_back({"d/m" + std::to_string(i) + ".py", 1, 10});
    specs.push_back({"d/m" + std::to_string(i) + ".py", 2, 5});
  }
  const auto fragments = make_fragments(specs);
  const ContainmentEdgeBuilder containment;
  // 5,000 files with one edge each way give 10,000 edges, which shows that the input links when
  // nothing is cancelled.
  EXPECT_EQ(containment.build(fragments, std::nullopt).size(), 10000u);
  const RunPtr run = RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget);
  run->cancel_flag()->cancel();
  CurrentRunGuard guard(run);
  EXPECT_EQ(containment.build(fragments, std::nullopt).size(), 0u);
}

}  // namespace
}  // namespace quorvel
