// Scala facts, JVM facts, the JVM builder's passes and its related files.
#include <gtest/gtest.h>

#include <set>

#include "edges/semantic/jvm.h"
#include "edges/semantic/jvm_facts.h"
#include "edges/semantic/jvm_kotlin_calls.h"
#include "edges/semantic/jvm_kotlin_calls_internal.h"
#include "facts/jvm/jvm_sources.h"
#include "facts/scala/scala_facts.h"
#include "facts/scala/scala_facts_internal.h"
#include "parsers/tree_sitter_strategy.h"
#include "semantic_test_support.h"
#include "util/text.h"

namespace quorvel {
namespace {

using semantic_test::Expect;
using semantic_test::expect_weights;
using semantic_test::fragments;
using semantic_test::Row;
using semantic_test::weight;
using Words = std::unordered_set<std::string>;

// Expected weight of a forward edge for each relation. Where several relations join the same two
// fragments, the tests expect the largest one, not a sum: a class that both mentions and extends a
// type gets 0.8.
constexpr double kImport = 0.75, kInherit = 0.8, kType = 0.6, kAnnotation = 0.5, kPackage = 0.05, kMember = 0.65;
// Factor for the reverse edge: an import of 0.75 comes back as 0.3, a member link of 0.65 as 0.26.
// Same-package links are the exception, with 0.05 in both directions.
constexpr double kBack = 0.4;

// ---- Scala facts ----

TEST(ScalaFacts, ImportClausesFromTheTreeAndFromLines) {
  struct Case {
    const char* text;
    std::vector<ScalaImport> want;
  };
  // The expected fields are the path, the selected names and whether a wildcard was present. A
  // renamed import keeps its original name, so "D => E" yields D and "C as D" yields C. The
  // underscore sets the flag and is not listed as a name.
  const std::vector<Case> cases = {
      {"import a.b.C\n", {{"a.b", {"C"}, false}}},
      {"import a.b._\n", {{"a.b", {}, true}}},
      {"import a.b.{C, D => E, _}\n", {{"a.b", {"C", "D"}, true}}},
      {"import a.b.C as D\n", {{"a.b", {"C"}, false}}},
      // Each comma-separated expression is a clause of its own.
      {"import a.b.C, d.e.F\n", {{"a.b", {"C"}, false}, {"d.e", {"F"}, false}}},
      {"object O\n", {}},
  };
  for (const Case& c : cases) {
    // Facts exist only if the text parsed, so this makes sure that the clauses below come from the
    // tree and not from the line reader.
    ASSERT_TRUE(scala_file_facts(c.text).has_value()) << c.text;
    EXPECT_EQ(scala_imports(c.text), c.want) << c.text;
  }
  // With a syntax error elsewhere the line reader answers.
  const std::string broken =
      "import a.b.C // the C\n"
      "import a.b._\n"
      "import a.b.{C, D => E, _}\n"
      "import x.y.{\n  P,\n  Q => R\n}\n"
      "import m.n.{given Foo}\n"
      "import m.n.given\n"
      "import a.B, c.D\n"
      "class {{{ oops\n";
  // Guards the test itself: if the parser accepted this text, the check below would no longer
  // exercise the line reader.
  ASSERT_FALSE(scala_file_facts(broken).has_value());
  // The line reader must drop the trailing comment and join the braces spread over several lines.
  // A selected "given Foo" adds neither a name nor a wildcard, while a bare "given" at the end of
  // the path counts as a wildcard.
  const std::vector<ScalaImport> want = {
      {"a.b", {"C"}, false}, {"a.b", {}, true},  {"a.b", {"C", "D"}, true}, {"x.y", {"P", "Q"}, false},
      {"m.n", {}, false},    {"m.n", {}, true},  {"a", {"B"}, false},       {"c", {"D"}, false},
  };
  EXPECT_EQ(scala_imports(broken), want);
}

TEST(ScalaFacts, PackageSupertypesAndMemo) {
  // Successive package clauses join into one name, a.b. Supertypes are gathered from nested
  // classes too and reduced to a simple name: B[Int] loses its type argument and p.q.Base becomes
  // Base.
  auto facts = scala_file_facts(
      "package a\npackage b\n\nobject O {\n  class A extends B[Int] with C\n  class X extends p.q.Base\n}\n");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->package, "a.b");
  EXPECT_EQ(facts->supertypes, (Words{"B", "C", "Base"}));
  // A package with a body holds only what is inside its braces, so the later "package b" must not
  // be appended to give a.b.
  auto with_body = scala_file_facts("package a {\n  class K extends L\n}\npackage b\n");
  ASSERT_TRUE(with_body);
  EXPECT_EQ(with_body->package, "a");
  EXPECT_EQ(with_body->supertypes, Words{"L"});
  EXPECT_EQ(scala_file_facts("class Z\n")->package, std::nullopt);

  // One entry per distinct text; texts of equal length differ too.
  const size_t before = scala_facts_memo_size();
  // The memo outlives a single test, hence the comparison with the earlier size. Three calls with
  // two distinct texts must add two entries.
  scala_file_facts("object M1\n");
  scala_file_facts("object M1\n");
  scala_file_facts("object M2\n");
  EXPECT_EQ(scala_facts_memo_size(), before + 2);
  EXPECT_EQ(scala_file_facts("class M1 extends Q1\n")->supertypes, Words{"Q1"});
  EXPECT_EQ(scala_file_facts("class M1 extends Q2\n")->supertypes, Words{"Q2"});
  // Emptied whole past 4096 entries.
  for (int i = 0; i < 4100; ++i) scala_file_facts("object N" + std::to_string(i) + "\n");
  // 4100 distinct texts exceed the limit, so at least one clearing has happened. A memo that
  // dropped single entries to stay at 4096 would fail this strict comparison.
  EXPECT_LT(scala_facts_memo_size(), 4096u);
}

TEST(ScalaFacts, AParseStoppedByTheRunIsNotRemembered) {
  // The 2000 classes give the parser enough work to notice the expired deadline. The text is used
  // by no other test here, so an earlier memo entry cannot answer in place of a parse.
  std::string text = "package stop\n";
  for (int i = 0; i < 2000; ++i) text += "class Q" + std::to_string(i) + " extends R\n";
  {
    ResourceLimits limits = ResourceLimits::unlimited();
    limits.max_wall_secs = 0;  // the deadline has passed
    // The guard makes this run current only until the block closes. The second call below must lie
    // outside it, or it would meet the same expired deadline.
    CurrentRunGuard guard(RunState::create(limits, RunState::kNoBudget));
    EXPECT_FALSE(scala_file_facts(text).has_value());
  }
  // Same text, now without the limit. Had the stopped parse been stored as "no facts", this call
  // would return that entry instead of parsing again.
  const std::optional<ScalaFileFacts> facts = scala_file_facts(text);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->package, "stop");
}

// ---- JVM facts ----

TEST(JvmFacts, PathsImportsAndPackages) {
  // Extensions are compared without regard to case, and .kts counts as Kotlin. A file called just
  // ".java" has no name before the extension and is not a JVM path.
  EXPECT_TRUE(is_java_path("src/Main.JAVA"));
  EXPECT_TRUE(is_kotlin_path("build.gradle.kts"));
  EXPECT_FALSE(is_jvm_path("Plugin.groovy"));
  EXPECT_FALSE(is_jvm_path("dir/.java"));
  // The path decides the language: a plain class declaration yields no names under an extension
  // that is not handled.
  EXPECT_TRUE(jvm_declared_type_names("class Plugin {}", "Plugin.groovy").empty());

  // Java names are kept as written, with ".*" for a wildcard and the member for a static import.
  // White space before the keyword or the semicolon does not matter.
  EXPECT_EQ(jvm_import_names("import java.util.*;\nimport foo.bar.baz;\nimport java.util.List;\n"
                             "import static org.junit.Assert.assertEquals;\n  import com.acme.Widget ;\n",
                             "A.java"),
            (Words{"java.util.*", "foo.bar.baz", "java.util.List", "org.junit.Assert.assertEquals",
                   "com.acme.Widget"}));
  // For Kotlin the alias is dropped and the name ends at its first capitalised part, so
  // Outer.Inner is cut to com.example.Outer. A wildcard keeps its ".*".
  EXPECT_EQ(jvm_import_names("import com.example.Foo as Bar\nimport com.example.Outer.Inner\n"
                             "import kotlinx.coroutines.*\n",
                             "a.kt"),
            (Words{"com.example.Foo", "com.example.Outer", "kotlinx.coroutines.*"}));
  // A Scala selection becomes one full name per selected item. Its wildcard adds the bare path
  // a.b, without the ".*" used for Java and Kotlin.
  EXPECT_EQ(jvm_import_names("import a.b.{C, D, _}\nimport x\n", "a.scala"), (Words{"a.b.C", "a.b.D", "a.b", "x"}));

  // The capitalised part is left out of the package, so com.Example gives com.
  EXPECT_EQ(jvm_package_name("package com.Example;\n", "A.java"), "com");
  EXPECT_EQ(jvm_package_name("class A {}", "A.java"), std::nullopt);
  // The unfinished class makes the text unparseable, so the package must be found without a tree.
  // The "package object" line adds nothing to the name, and a package opened with a brace again
  // ends the search.
  EXPECT_EQ(jvm_package_name("package a\npackage object util\npackage b\nclass {{{\n", "a.scala"), "a.b");
  EXPECT_EQ(jvm_package_name("package a {\nclass {{{\n}\npackage b\n", "a.scala"), "a");

  // Blank lines and annotation lines are skipped: the answer is 4 from the method, not 2 from
  // @Override. With no code line left the result is 0, and a tab counts as one column.
  EXPECT_EQ(first_code_line_indent("\n  @Override\n    void run() {}\n"), 4u);
  EXPECT_EQ(first_code_line_indent("\n  @A\n\n"), 0u);
  EXPECT_EQ(first_code_line_indent("\tint x;\r\n"), 1u);

  // Group 2 is the member after the dot. The pattern accepts the short name id but must not match
  // Foo.value, not even by taking a part of the longer name.
  auto m = kJvmQualifiedReferencePattern->find("Foo.id + 1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("Foo.id + 1", 2), "id");
  EXPECT_FALSE(kJvmQualifiedReferencePattern->find("Foo.value"));
  // Adding or removing a built-in name means changing this count as well.
  EXPECT_EQ(jvm_builtin_type_names().size(), 65u);
}

TEST(JvmFacts, LinkTypeNameCapsAndRecords) {
  auto frags = fragments({{"src/A.java", "x", 1, 1}});
  DeclaringFragments decl;
  DeclaringFiles files;
  std::vector<std::string> paths;
  // Nine declaring files are one more than a name may have and still be linked; the second half of
  // the test goes back to eight.
  for (int i = 0; i < 9; ++i) paths.push_back("d" + std::to_string(i) + "/T.java");
  for (int i = 0; i < 9; ++i) {
    decl["t"].push_back(FragmentId::make(paths[i], 1, 2));
    files["t"].insert(paths[i]);
  }
  // This name is declared only by the fragment that refers to it, so linking it could only produce
  // an edge from the fragment to itself.
  decl["self"].push_back(frags[0].id);
  files["self"].insert(frags[0].path());
  JvmLinkState state;
  EdgeMap edges;
  // Both calls must leave no trace. Besides the missing edges, the link state has to stay empty,
  // because it is what later tells whether two files are linked.
  link_jvm_type_name(edges, state, frags[0], "t", true, 0.75, 0.4, decl, files);
  link_jvm_type_name(edges, state, frags[0], "self", true, 0.75, 0.4, decl, files);
  EXPECT_TRUE(edges.empty());
  EXPECT_TRUE(state.import_linked_files.empty());
  // The same ninth file has to leave both maps: paths[8] was inserted last, so pop_back removes
  // its fragment from the list.
  files["t"].erase(paths[8]);
  decl["t"].pop_back();
  link_jvm_type_name(edges, state, frags[0], "t", false, 0.6, 0.4, decl, files);
  // Eight targets, each with a forward and a reverse edge, make 16.
  EXPECT_EQ(edges.size(), 16u);
  // The file link is recorded in one direction only, from the referring file to the declaring one,
  // although edges were added both ways.
  EXPECT_TRUE(jvm_files_linked(state, "src/A.java", "d3/T.java"));
  EXPECT_FALSE(jvm_files_linked(state, "d3/T.java", "src/A.java"));
}

// ---- The builder ----

EdgeMap build(const std::vector<Row>& rows, RepoRoot root = std::nullopt) {
  // The root defaults to none, so tests going through this helper do not grade Kotlin call sites.
  // Those that need grading call the builder directly with a root.
  return JVMEdgeBuilder().build(fragments(rows), root);
}

TEST(JvmEdges, DeclarationLinks) {
  const Row widget{"src/com/acme/Widget.java", "package com.acme;\n\npublic class Widget {\n}\n", 1, 0, 0,
                   "Widget", FragmentKind::Class};
  const Row shape{"src/com/acme/Shape.java", "package com.acme;\ninterface Shape {}\n", 1, 0, 0, "Shape",
                  FragmentKind::Interface};
  // An expected weight of nullopt demands that the edge be absent. Pairs that are not listed go
  // unchecked, such as the reverse edge in the Kotlin fallback case. The name labels the case in
  // failure messages.
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<Expect> expect;
  };
  // Several cases show one relation standing in for another. "import com.acme.Widget.*" is looked
  // up as a package, which does not exist, yet the word Widget in the line still gives a type link
  // of 0.6. "extends Widget" is a type mention as well, but 0.8 wins. In the Map case the common
  // name is barred as a type reference only, so the supertype link survives.
  const std::vector<Case> cases = {
      {"single-type Java import resolves through the package",
       {widget, {"app/Use.java", "package app;\nimport com.acme.Widget;\nclass Use {}\n"}},
       {{"app/Use.java", "src/com/acme/Widget.java", kImport}, {"src/com/acme/Widget.java", "app/Use.java", kImport * kBack}}},
      {"Kotlin import of an unknown package falls back to the simple name",
       {widget, {"k/Main.kt", "import other.pkg.Widget\nfun main() {}\n"}},
       {{"k/Main.kt", "src/com/acme/Widget.java", kImport}}},
      {"wildcard import links the package's fragments; a member wildcard finds none",
       {widget, shape, {"j/Star.java", "import com.acme.*;\n"}, {"j/Member.java", "import com.acme.Widget.*;\n"}},
       {{"j/Star.java", "src/com/acme/Widget.java", kImport},
        {"j/Star.java", "src/com/acme/Shape.java", kImport},
        {"j/Member.java", "src/com/acme/Widget.java", kType}}},
      {"type reference, then extends and implements",
       {widget, shape, {"x/Ref.java", "class Ref { Widget w; }\n"},
        {"x/Sub.java", "class Sub extends Widget implements Shape {}\n"}},
       {{"x/Ref.java", "src/com/acme/Widget.java", kType},
        {"src/com/acme/Widget.java", "x/Ref.java", kType * kBack},
        {"x/Sub.java", "src/com/acme/Widget.java", kInherit},
        {"src/com/acme/Widget.java", "x/Sub.java", kInherit * kBack},
        {"x/Sub.java", "src/com/acme/Shape.java", kInherit}}},
      {"a common type name is no type reference but still a supertype",
       {{"m/Map.java", "class Map {}\n", 1, 0, 0, "Map", FragmentKind::Class},
        {"m/Use.java", "class Use { Map m; }\n"},
        {"m/Sub.java", "class Sub extends Map {}\n"}},
       {{"m/Use.java", "m/Map.java", std::nullopt}, {"m/Sub.java", "m/Map.java", kInherit}}},
      // An annotation name is a capitalised word too: its type link outweighs
      // the annotation link unless the name is a common type name.
      {"annotations",
       {{"an/Component.java", "@interface Component {}\n"}, {"an/Override.java", "@interface Override {}\n"},
        {"an/App.java", "@Component\n@Override\nclass App {}\n"}},
       {{"an/App.java", "an/Component.java", kType}, {"an/App.java", "an/Override.java", kAnnotation}}},
      {"same package links fragments whose own text has the package line",
       {{"p/A.java", "package p;\n"}, {"p/B.java", "package p;\n"}, {"p/C.java", "class C {}\n"}},
       {{"p/A.java", "p/B.java", kPackage}, {"p/B.java", "p/A.java", kPackage}, {"p/C.java", "p/A.java", std::nullopt}}},
      {"Kotlin supertypes run to the brace, type arguments included",
       {widget, shape, {"k/Shop.kt", "class Shop(val x: Int) : Base<Widget>(),\n  Shape\n"}},
       {{"k/Shop.kt", "src/com/acme/Widget.java", kInherit}, {"k/Shop.kt", "src/com/acme/Shape.java", kInherit}}},
      {"Scala: selected imports, a wildcard of an object, supertypes",
       {{"s/model.scala", "package s.model\n\nobject Units\nclass Money\n", 1, 0, 0, "Units", FragmentKind::Class},
        {"s/Use.scala", "import s.model.Money\nimport s.model.Units._\nclass Use extends Base\n"},
        {"s/Base.scala", "trait Base\n"}},
       {{"s/Use.scala", "s/model.scala", kImport}, {"s/Use.scala", "s/Base.scala", kInherit}}},
  };
  for (const Case& c : cases) expect_weights(build(c.rows), c.expect, c.name);
}

TEST(JvmEdges, NamesDeclaredInNineFilesLinkNowhere) {
  for (int files : {8, 9}) {
    std::vector<Row> rows;
    for (int i = 0; i < files; ++i) rows.push_back({"d" + std::to_string(i) + "/Thing.java", "class Thing {}\n"});
    // Use.java refers to Thing in three ways: annotation, supertype and field type. With eight
    // declaring files the strongest gives 0.8. With nine no edge may remain, which shows that the
    // cap holds for all three relations.
    rows.push_back({"use/Use.java", "@Thing\nclass Use extends Thing { Thing t; }\n"});
    const EdgeMap edges = build(rows);
    const std::optional<double> w = weight(edges, "use/Use.java", "d0/Thing.java");
    if (files == 8)
      EXPECT_EQ(w, kInherit);
    else
      EXPECT_EQ(w, std::nullopt);
  }
}

TEST(JvmEdges, MembersBetweenRelatedFilesAndCallsInsideAFile) {
  // Each row is a path, a text, the first and last line, and further on the symbol and its kind.
  // App.java and Use.scala mention Widget, which relates them to Widget.java and lets their member
  // accesses reach its fragments.
  const std::vector<Row> rows = {
      {"m/Widget.java", "class Widget {\n", 1, 1, 0, "Widget", FragmentKind::Class},
      {"m/Widget.java", "  void render() {}\n", 2, 2, 0, "render", FragmentKind::Function},
      {"m/Widget.java", "  int id() { return 1; }\n", 3, 3, 0, "id", FragmentKind::Function},
      {"m/Widget.java", "  static int xy = 1;\n", 4, 4, 0, "xy", FragmentKind::Property},
      // Calls the helper of another file (and no member of its own).
      {"m/Widget.java", "  void paint() { helper(); }\n", 5, 5, 0, "paint", FragmentKind::Function},
      {"a/App.java", "class App {\n", 1, 1, 0, "App", FragmentKind::Class},
      {"a/App.java",
       "  void run(Widget w) {\n    w.render();\n    helper(compute());\n    // local()\n    int k = Widget.xy;\n  }\n",
       2, 7, 0, "run", FragmentKind::Function},
      {"a/App.java", "  int helper(int x) { return x; }\n", 8, 8, 0, "helper", FragmentKind::Function},
      {"a/App.java", "  int compute() { return compute(); }\n", 9, 9, 0, "compute", FragmentKind::Function},
      {"a/App.java", "  void local() {}\n", 10, 10, 0, "local", FragmentKind::Function},
      {"a/App.java", "  void render() { this.render(); }\n", 11, 11, 0, "render", FragmentKind::Function},
      // Mentions no type of m/Widget.java: unrelated.
      {"u/Other.java", "class Other {\n  void go(Object o) { o.render(); }\n}\n", 1, 3, 0, "Other", FragmentKind::Class},
      // Scala: no unqualified calls; dot accesses of related files count.
      {"s/Use.scala", "class Use {\n  def go(w: Widget) = { helper(1); w.render() }\n}\n", 1, 3, 0, "Use",
       FragmentKind::Class},
  };
  expect_weights(build(rows),
                 {
                     {"a/App.java:2", "m/Widget.java:2", kMember},
                     {"m/Widget.java:2", "a/App.java:2", kMember * kBack},
                     {"a/App.java:2", "a/App.java:8", kMember},
                     {"a/App.java:2", "a/App.java:9", kMember},
                     {"a/App.java:2", "a/App.java:10", std::nullopt},  // only in a comment
                     {"m/Widget.java:5", "a/App.java:8", std::nullopt},  // a call of another file's method
                     {"a/App.java:2", "m/Widget.java:4", kMember},    // Widget.xy
                     {"a/App.java:9", "a/App.java:9", std::nullopt},
                     // Its own name: neither itself nor the other render.
                     {"a/App.java:11", "m/Widget.java:2", std::nullopt},
                     {"u/Other.java", "m/Widget.java:2", std::nullopt},
                     {"s/Use.scala", "m/Widget.java:2", kMember},
                     {"s/Use.scala", "a/App.java:8", std::nullopt},
                 },
                 "members");
}

TEST(JvmEdges, ShortMembersNeedAnIndentedEnclosingClass) {
  // The class rows end on their first line, so enclosure cannot come from line ranges; it depends
  // on an earlier class start and a deeper indent. For id in Box the annotation line is skipped
  // and the indent is 2, against 0 for the class. The method ab starts at column 0 and so belongs
  // to no class.
  const std::vector<Row> rows = {
      {"m/Box.java", "public class Box {\n", 1, 1, 0, "Box", FragmentKind::Class},
      {"m/Box.java", "  @Override\n  int id() { return 1; }\n", 2, 3, 0, "id", FragmentKind::Function},
      {"m/Box.java", "int ab() { return 2; }\n", 4, 4, 0, "ab", FragmentKind::Function},
      // Two classes starting on one line: the later one in the list encloses.
      {"m/Two.java", "class One {\n", 1, 1, 0, "One", FragmentKind::Class},
      {"m/Two.java", "class Two {\n", 1, 1, 0, "Two", FragmentKind::Class},
      {"m/Two.java", "  int id() { return 3; }\n", 2, 2, 0, "id", FragmentKind::Function},
      {"k/Box.kt", "class KBox {\n", 1, 1, 0, "KBox", FragmentKind::Class},
      {"k/Box.kt", "  fun id() = 1\n", 2, 2, 0, "id", FragmentKind::Function},
      {"u/Use.java", "class Use { int f() { return Box.id + Box.ab + Two.id + One.id + KBox.id + id(); } }\n", 1, 1, 0,
       "Use", FragmentKind::Class},
  };
  // Box.ab is written in Use.java just like Box.id, so only the missing enclosing class keeps it
  // from linking. The Kotlin id is indented under KBox and still gets no link, since this rule
  // does not extend to Kotlin members.
  expect_weights(build(rows),
                 {
                     {"u/Use.java", "m/Box.java:2", kMember},
                     {"u/Use.java", "m/Box.java:4", std::nullopt},
                     {"u/Use.java", "m/Two.java:2", kMember},
                     {"u/Use.java", "k/Box.kt:2", std::nullopt},
                 },
                 "short members");
}

TEST(JvmEdges, NoJvmFragmentsAndUpperCaseExtensions) {
  // Python text with an import and a class must give nothing, and so must files named only
  // ".java", even though one of their classes extends the other.
  EXPECT_TRUE(build({{"a.py", "import x\nclass Widget: pass\n"}}).empty());
  EXPECT_TRUE(build({{".java", "class A {}"}, {"b/.java", "class B extends A {}"}}).empty());
  const EdgeMap edges = build({{"A.JAVA", "class A {}\n"}, {"B.KT", "class B : A\n"}});
  EXPECT_EQ(weight(edges, "B.KT", "A.JAVA"), kInherit);
  // Every edge needs a partner in the other direction, the weaker being 0.4 of the stronger;
  // taking min and max makes the visiting order irrelevant. This works because the two files
  // declare no package: package links weigh the same both ways and would break the ratio.
  for (const auto& [pair, w] : edges) {
    auto back = edges.weight(pair.target, pair.source);
    ASSERT_TRUE(back);
    EXPECT_NEAR(std::min(w, *back), std::max(w, *back) * kBack, 1e-12);
  }
}

TEST(JvmEdges, LargePackagesLinkABoundedWindow) {
  std::vector<Row> rows;
  // The texts hold nothing but the package line, so no type, import or member link can hide a
  // package link.
  for (int i = 0; i < 100; ++i) rows.push_back({"p/F" + std::to_string(i) + ".java", "package p;\n"});
  const EdgeMap edges = build(rows);
  std::map<std::string, int> out_degree;
  for (const auto& [pair, w] : edges)
    if (w == kPackage) ++out_degree[std::string(pair.source.path_str())];
  // The window holds 32 neighbours and slides at the ends of the list instead of shrinking, so the
  // first and last files have as many links as those in the middle.
  for (const auto& [path, degree] : out_degree) EXPECT_EQ(degree, 32) << path;
  // Positions follow the order of the input. F50 reaches 16 places to each side: F34 is exactly 16
  // away and F30 is 20. F0 has nobody before it, so its window runs from F1 to F32.
  EXPECT_EQ(weight(edges, "p/F50.java", "p/F34.java"), kPackage);
  EXPECT_EQ(weight(edges, "p/F50.java", "p/F30.java"), std::nullopt);
  EXPECT_EQ(weight(edges, "p/F0.java", "p/F32.java"), kPackage);
}

// ---- A project fragmented by the parser ----

std::vector<Fragment> parse_project(const std::map<std::string, std::string>& files) {
  // The map hands the files over in path order, so the fragments come out in the same order on
  // every run.
  std::vector<Fragment> out;
  TreeSitterStrategy parser;
  for (const auto& [path, text] : files)
    for (Fragment& f : parser.parse(make_shared_text(path), text)) out.push_back(std::move(f));
  return out;
}

// ---- Kotlin call sites ----

TEST(JvmEdges, KotlinCallsGradedByTheBindingLayer) {
  const std::map<std::string, std::string> files = {
      {"data/Repo.kt", "package data\n\nfun top() = 1\n\nfun other() = 2\n"},
      {"app/Use.kt", "package app\n\nimport data.top\n\nfun main() {\n    top()\n    other()\n}\n"},
  };
  // The files are supplied twice: as parsed fragments with relative paths, and as a repository
  // whose root the builder needs to grade call sites.
  semantic_test::Repo repo(files);
  const std::vector<Fragment> frags = parse_project(files);
  const EdgeMap edges = JVMEdgeBuilder().build(frags, std::string_view(repo.root()));
  // An imported top-level function binds surely; one of another package
  // that is not imported does not bind.
  EXPECT_EQ(weight(edges, "app/Use.kt:5", "data/Repo.kt:3"), kMember);
  // The reverse weight is 0.65 * 0.4 = 0.26, as for other member links.
  EXPECT_EQ(weight(edges, "data/Repo.kt:3", "app/Use.kt:5"), kMember * kBack);
  EXPECT_EQ(weight(edges, "app/Use.kt:5", "data/Repo.kt:5"), std::nullopt);
  // Without a root nothing is graded.
  EXPECT_EQ(weight(JVMEdgeBuilder().build(frags, std::nullopt), "app/Use.kt:5", "data/Repo.kt:3"), std::nullopt);
}

// Services over fixed texts: facts parsed from the text, declarations from
// the facts, grades from a table by (caller path, declaration name).
using GradeTable = std::map<std::pair<std::string, std::string>, BindingGrade>;
class FakeCallSites final : public KotlinCallSites {
 public:
  // The counter belongs to the test, not to this object: the builder owns the services and may
  // destroy them before the test reads the count. The counter must outlive the call to build.
  FakeCallSites(std::map<std::string, std::string> texts, GradeTable grades, int* graded)
      : texts_(std::move(texts)), grades_(std::move(grades)), graded_(graded) {}
  std::optional<KotlinFactsPtr> file_facts(const std::string& path) override {
    auto it = texts_.find(path);
    // A path without a text is an unknown file, and declaration_at_line passes the missing answer
    // on.
    if (it == texts_.end()) return std::nullopt;
    return kotlin_facts(it->second);
  }
  std::optional<KotlinTarget> declaration_at_line(const std::string& path, std::string_view name,
                                                  uint32_t line) override {
    auto facts = file_facts(path);
    if (!facts) return std::nullopt;
    // Name and line must both fit, so the line numbers in the test rows have to agree with the
    // texts given here.
    const KotlinDeclaration* d = kotlin_declaration_named_at_line((*facts)->declarations, name, line);
    if (!d) return std::nullopt;
    KotlinTarget t;
    // KotlinTarget is a declaration plus a path. Assigning through the base copies the declaration
    // part alone, so the path has to be set separately.
    static_cast<KotlinDeclaration&>(t) = *d;
    t.path = path;
    return t;
  }
  // Every request is counted, including those the table cannot answer. The two unnamed numbers are
  // ignored, so all calls of one name from one file get the same grade.
  BindingGrade call_site_grade(const std::string& caller, uint32_t, uint32_t, const KotlinTarget& declaration) override {
    ++*graded_;
    auto it = grades_.find({caller, declaration.name});
    return it == grades_.end() ? BindingGrade::Ungraded : it->second;
  }

 private:
  std::map<std::string, std::string> texts_;
  GradeTable grades_;
  int* graded_;
};

TEST(JvmEdges, KotlinCallSitesLinkOnlyTheSurestGrade) {
  const std::string lib = "fun helper() = 1\n\nfun weak() = 2\n\nfun Outer() {\n  fun inner() { Outer() }\n}\n";
  const std::string app = "fun main() {\n  helper()\n  weak()\n}\n\nval x = helper()\n";
  const std::vector<Row> rows = {
      {"/repo/src/Lib.kt", "fun helper() = 1\n", 1, 1, 0, "helper", FragmentKind::Function},
      {"/repo/src/Lib.kt", "fun weak() = 2\n", 3, 3, 0, "weak", FragmentKind::Function},
      {"/repo/src/Lib.kt", "fun Outer() {\n  fun inner() { Outer() }\n}\n", 5, 7, 0, "Outer", FragmentKind::Function},
      {"/repo/src/Lib.kt", "  fun inner() { Outer() }\n", 6, 6, 0, "inner", FragmentKind::Function},
      {"/repo/src/App.kt", "fun main() {\n  helper()\n  weak()\n}\n", 1, 4, 0, "main", FragmentKind::Function},
      {"/repo/src/Vars.kt", "val helper = 3\n", 1, 1, 0, "helper", FragmentKind::Variable},
  };
  // The final count of 2 comes from helper() and weak() inside main. The call of Outer() is not
  // graded, because Outer encloses its caller, and the helper in Vars.kt is a variable and no
  // candidate for a call.
  int graded = 0;
  auto factory = [&] {
    // Texts and grades are keyed by paths relative to the root, while the fragments carry /repo in
    // front. The grades are found only if the builder strips the root before it asks.
    return std::make_unique<FakeCallSites>(
        std::map<std::string, std::string>{{"src/Lib.kt", lib}, {"src/App.kt", app}},
        GradeTable{{{"src/App.kt", "helper"}, BindingGrade::Binds},
                   {{"src/App.kt", "weak"}, BindingGrade::Maybe},
                   {{"src/Lib.kt", "Outer"}, BindingGrade::Binds}},
        &graded);
  };
  const EdgeMap edges = JVMEdgeBuilder(factory).build(fragments(rows), std::string_view("/repo"));
  expect_weights(edges,
                 {
                     {"/repo/src/App.kt", "/repo/src/Lib.kt:1", kMember},
                     {"/repo/src/Lib.kt:1", "/repo/src/App.kt", kMember * kBack},
                     {"/repo/src/App.kt", "/repo/src/Lib.kt:3", std::nullopt},
                     {"/repo/src/Lib.kt:6", "/repo/src/Lib.kt:5", std::nullopt},  // encloses the caller
                     {"/repo/src/App.kt", "/repo/src/Vars.kt", std::nullopt},
                 },
                 "kotlin");
  // The call on line 6 of App.kt lies in no fragment.
  EXPECT_EQ(graded, 2);

  // Without a root the services are never made.
  bool made = false;
  // Returning null is acceptable only because this factory must not be called; the flag records it
  // if it is.
  auto spy = [&]() -> std::unique_ptr<KotlinCallSites> {
    made = true;
    return nullptr;
  };
  // The rows declare just functions and a variable, with no class or package to link, so without
  // grading no edge is left.
  EXPECT_TRUE(JVMEdgeBuilder(spy).build(fragments(rows), std::nullopt).empty());
  EXPECT_FALSE(made);

  // The root is removed when present, a path that is already relative stays as it is, and
  // backslashes become slashes.
  EXPECT_EQ(jvm_relative_path("/repo", "/repo/src/a/B.kt"), "src/a/B.kt");
  EXPECT_EQ(jvm_relative_path("/repo", "src/a/B.kt"), "src/a/B.kt");
  EXPECT_EQ(jvm_relative_path("/repo", "/repo/src\\a\\B.kt"), "src/a/B.kt");
}

TEST(JvmEdges, KotlinNamesOfNineFilesAreNotGraded) {
  std::vector<Row> rows;
  std::map<std::string, std::string> texts;
  for (int i = 0; i < 9; ++i) {
    const std::string path = "d" + std::to_string(i) + "/F.kt";
    rows.push_back({"/r/" + path, "fun run() = 1\n", 1, 1, 0, "run", FragmentKind::Function});
    // Every file has a text, so the services could answer. A count of zero therefore comes from
    // the limit on declaring files and not from missing facts.
    texts[path] = "fun run() = 1\n";
  }
  rows.push_back({"/r/App.kt", "fun main() { run() }\n", 1, 1, 0, "main", FragmentKind::Function});
  texts["App.kt"] = "fun main() { run() }\n";
  int graded = 0;
  auto factory = [&] {
    // An empty table grades every call as Ungraded, so the edges would be absent with or without
    // the limit. That is why the test looks at the number of requests.
    return std::make_unique<FakeCallSites>(texts, GradeTable{}, &graded);
  };
  JVMEdgeBuilder(factory).build(fragments(rows), std::string_view("/r"));
  EXPECT_EQ(graded, 0);
}


TEST(JvmEdges, ParsedProjectLinksEveryKind) {
  const std::map<std::string, std::string> files = {
      {"src/main/java/com/acme/model/Widget.java",
       "package com.acme.model;\n\npublic class Widget extends Base {\n  public void render() {\n  }\n}\n"},
      {"src/main/java/com/acme/model/Base.java", "package com.acme.model;\n\npublic abstract class Base {\n}\n"},
      {"src/main/java/com/acme/app/Component.java", "package com.acme.app;\n\npublic @interface Component {\n}\n"},
      {"src/main/java/com/acme/app/App.java",
       "package com.acme.app;\n\nimport com.acme.model.Widget;\n\n@Component\npublic class App {\n"
       "  public void run(Widget w) {\n    w.render();\n    helper();\n  }\n\n  void helper() {\n  }\n}\n"},
  };
  const EdgeMap edges = JVMEdgeBuilder().build(parse_project(files), std::nullopt);
  // Fragment edges are gathered into one weight per pair of files. App and Widget are joined by an
  // import of 0.75 and a member call of 0.65, and the larger is expected.
  const auto by_file = semantic_test::file_edges(edges);
  auto at = [&](const char* a, const char* b) -> std::optional<double> {
    auto it = by_file.find({std::string("src/main/java/com/acme/") + a, std::string("src/main/java/com/acme/") + b});
    if (it == by_file.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(at("app/App.java", "model/Widget.java"), kImport);
  EXPECT_EQ(at("model/Widget.java", "model/Base.java"), kInherit);
  // App and Component share a package (0.05) and are joined by an annotation (0.5), but the
  // annotation name is also a type mention, which gives 0.6.
  EXPECT_EQ(at("app/App.java", "app/Component.java"), kType);
  EXPECT_EQ(at("model/Base.java", "model/Widget.java"), kInherit * kBack);
  EXPECT_EQ(weight(edges, "src/main/java/com/acme/app/App.java:7", "src/main/java/com/acme/model/Widget.java:4"),
            kMember);
  EXPECT_EQ(weight(edges, "src/main/java/com/acme/app/App.java:7", "src/main/java/com/acme/app/App.java:12"), kMember);
}

// ---- Related files ----

TEST(JvmRelated, TypeNamesTwoStepsOut) {
  // From OrderService, one step reaches Client, which names it in a comment, and Money, which it
  // uses itself. The second step reaches Step2 through Client and Uses through Money. Step3 would
  // need a third. Same shares only the package, which is not followed.
  semantic_test::Repo repo({
      {"a/OrderService.java", "package a;\npublic class OrderService { Money total; }\n"},
      {"k/Client.kt", "// talks to OrderService\nclass Client\n"},
      {"s/Money.scala", "case class Money(v: Int)\n"},
      {"s/Uses.scala", "class Ledger { val m: Money = null }\n"},
      {"c/Step2.java", "class Step2 { Client c; }\n"},
      {"c/Step3.java", "class Step3 { Step2 s; }\n"},
      {"p/Same.java", "package a;\nclass Same {}\n"},
      {"x/readme.md", "OrderService\n"},
  });
  // The candidates are out of order and name k/Client.kt twice, yet the expected answers are
  // sorted and without repeats.
  const std::vector<std::string> candidates = {"x/readme.md",  "k/Client.kt",  "s/Money.scala", "c/Step3.java",
                                               "c/Step2.java", "p/Same.java",  "s/Uses.scala",  "k/Client.kt"};
  // Steps are counted from the nearest changed file. When Client is changed too, as in the last
  // check, Step2 is one step away and Step3 comes within two.
  JVMEdgeBuilder b;
  EXPECT_EQ(semantic_test::related(b, repo, {"a/OrderService.java"}, candidates),
            (std::vector<std::string>{"c/Step2.java", "k/Client.kt", "s/Money.scala", "s/Uses.scala"}));
  // The readme mentions OrderService, but a changed file that is not a JVM source starts no
  // search.
  EXPECT_TRUE(semantic_test::related(b, repo, {"x/readme.md"}, candidates).empty());
  // A changed file is never an answer.
  EXPECT_EQ(semantic_test::related(b, repo, {"a/OrderService.java", "k/Client.kt"}, candidates),
            (std::vector<std::string>{"c/Step2.java", "c/Step3.java", "s/Money.scala", "s/Uses.scala"}));
}

}  // namespace
}  // namespace quorvel
