// C family: includes, calls, types, bases, header pairing, polling and the
// include closure of related files.
#include <gtest/gtest.h>

#include "edges/semantic/c_family.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::Expect;
using semantic_test::expect_weights;
using semantic_test::fragments;
using semantic_test::Row;
using semantic_test::weight;
using Paths = std::vector<std::string>;

// `kBack` is a factor, not a weight: an include is 0.65 forward and 0.65 x 0.4 = 0.26 back. The
// values are written out here, so a changed weight in the builder has to be changed here as well.
constexpr double kInclude = 0.65, kCall = 0.55, kType = 0.5, kInherit = 0.7, kPair = 0.7, kBack = 0.4;

EdgeMap build(const std::vector<Row>& rows) { return CFamilyEdgeBuilder().build(fragments(rows), std::nullopt); }

TEST(CFamilyFacts, IncludeNames) {
  // Each include yields its last name and its full path, so <net/socket.h> gives two entries and
  // "x/" gives an empty name beside "x/". Blanks around the "#" are allowed, `import` counts as
  // `include`, and a directive behind "//" is ignored.
  EXPECT_EQ(collect_include_names("#include <net/socket.h>\n  #  import \"a.h\"\n#include <vector>\n#include \"x/\"\n"
                                  "// #include \"no.h\"\n"),
            (std::unordered_set<std::string>{"socket.h", "net/socket.h", "a.h", "vector", "", "x/"}));
  // A name left open ends at its line; so does the directive.
  EXPECT_EQ(collect_include_names("#include <a\n#include \"b\n#include <c.h>\n#include\n<d.h>\n#\ninclude <e.h>\n"),
            (std::unordered_set<std::string>{"c.h"}));
  // Extensions are compared without regard to case.
  EXPECT_TRUE(is_c_family_path("MAIN.C"));
  EXPECT_TRUE(is_c_family_path("a/Widget.HPP"));
  EXPECT_FALSE(is_c_family_path("x.inc"));
}

TEST(CFamilyEdges, Includes) {
  // Nine headers called util.h make the bare name too ambiguous to link. "d3/util.h" still works
  // because a single file ends in that path.
  std::vector<Row> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({"d" + std::to_string(i) + "/util.h", "int u;\n"});
  nine.push_back({"use.c", "#include \"util.h\"\n"});
  nine.push_back({"path.c", "#include \"d3/util.h\"\n"});
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<Expect> expect;
  };
  // A name is matched by stem, which is why "socket.h" also reaches socket.cpp. Header and source
  // in one directory carry the pairing weight, while test/socket.c lies elsewhere and gets the
  // include weight. In the second case b/util.h is reached through the bare name "util.h", which
  // is collected along with the path.
  const std::vector<Case> cases = {
      {"a header name reaches every file of that stem, never the includer itself",
       {{"src/net/socket.h", "int s;\n"}, {"src/net/socket.cpp", "int t;\n"}, {"test/socket.c", "#include \"socket.h\"\n"}},
       {{"test/socket.c", "src/net/socket.h", kInclude},
        {"src/net/socket.h", "test/socket.c", kInclude * kBack},
        {"test/socket.c", "src/net/socket.cpp", kInclude},
        {"src/net/socket.h", "src/net/socket.cpp", kPair},
        {"src/net/socket.cpp", "src/net/socket.h", kPair * kBack}}},
      {"a path include also reaches the files with that path tail",
       {{"a/util.h", "x\n"}, {"b/util.h", "x\n"}, {"c/a/util.hpp", "x\n"}, {"m.c", "#include <a/util.h>\n#include <vector>\n"}},
       {{"m.c", "a/util.h", kInclude}, {"m.c", "b/util.h", kInclude}, {"m.c", "c/a/util.hpp", kInclude}}},
      {"nine files of one name link none; the path form still reaches its tail",
       nine,
       {{"use.c", "d0/util.h", std::nullopt}, {"path.c", "d3/util.h", kInclude}, {"path.c", "d0/util.h", std::nullopt}}},
      {"only C-family files are filed", {{"x.inc", "x\n"}, {"m.c", "#include \"x.inc\"\n"}}, {{"m.c", "x.inc", std::nullopt}}},
  };
  for (const Case& c : cases) expect_weights(build(c.rows), c.expect, c.name);
}

TEST(CFamilyEdges, CallsTypesAndBases) {
  // The shapes here are chosen to mislead: `sizeof(v)` looks like a call, `ab` and `_hidden` are
  // defined and called but must not link, and shapes.hpp defines `Base` and `Other` itself
  // although other files define them as well.
  const std::vector<Row> rows = {
      {"lib.c", "int compute(int x) {\n  return x;\n}\n"},
      {"ab.c", "int ab(void) {}\nint _hidden(void) {}\n"},
      {"main.c",
       "int main() {\n  int v = compute(1);\n  if (sizeof(v)) v = ab() + _hidden();\n  return helper_fn(v);\n}\n"},
      {"helper.c", "int helper_fn(int v) {\n  return compute(v);\n}\n"},
      {"widget.h", "struct Widget {\n  int id;\n};\ntypedef Gadget Gadget;\nstruct node { int x; };\n"},
      {"use.c", "Widget *w; NULL; struct node n; Gadget g;\n"},
      {"shapes.hpp", "class Derived : public Base, public Other {\n};\nclass Base {};\nclass Other {};\n"},
      {"base.hpp", "class Base {\n};\n"},
      {"other.hpp", "class Other {\n};\n"},
  };
  // Several types lead from use.c to widget.h, yet the weight stays at 0.5: the map keeps the
  // largest offer and does not add them up. Of the two bases of `Derived`, the first one links,
  // even though shapes.hpp has its own `Base`; the second gives no edge at all.
  expect_weights(build(rows),
                 {
                     {"main.c", "lib.c", kCall},
                     {"lib.c", "main.c", kCall * kBack},
                     {"main.c", "ab.c", std::nullopt},      // two bytes, and a leading underscore
                     // `return helper_fn(v);` and `return compute(v);` are calls.
                     {"main.c", "helper.c", kCall},
                     {"helper.c", "main.c", kCall * kBack},
                     {"helper.c", "lib.c", kCall},
                     {"use.c", "widget.h", kType},
                     {"shapes.hpp", "base.hpp", kInherit},
                     {"shapes.hpp", "other.hpp", std::nullopt},
                 },
                 "calls, types, bases");
}

// A body or comment line is no definition, so callers never link to callers;
// the definitions after a comment are still found.
TEST(CFamilyEdges, StatementsAndCommentsDefineNothing) {
  // Each body puts a word before `name(`, just as `int name(` does in a definition. Were `return
  // ret_target(x);` read as one, return.c would seem to define `ret_target` and user.c would link
  // to it.
  const std::pair<const char*, const char*> bodies[] = {
      {"return.c", "  return ret_target(x);\n"},
      {"else.c", "  if (x)\n    x = 1;\n  else\n    else_target(x);\n"},
      {"case.c", "  switch (x) {\n  case case_target(1):\n    break;\n  }\n"},
      {"do.c", "  do\n    do_target(x);\n  while (x);\n"},
      {"sizeof.c", "  sizeof size_target(x);\n"},
      {"comment.c", "  /* see\n   * note_target(x) first\n   ** star_target(x) too */\n"},
  };
  const char* targets[] = {"ret_target", "else_target", "case_target", "do_target", "size_target", "note_target",
                           "star_target"};
  std::vector<Row> rows;
  std::string defs, calls;
  for (const char* t : targets) {
    // defs.c is the real home of all seven names and user.c calls each of them, so a body wrongly
    // taken for a definition would draw an edge from user.c.
    defs += std::string("int ") + t + "(int x) { return x; }\n";
    calls += std::string("  ") + t + "(1);\n";
  }
  rows.push_back({"defs.c", defs});
  rows.push_back({"user.c", "void use(void) {\n" + calls + "}\n"});
  for (const auto& [path, body] : bodies) rows.push_back({path, std::string("int f(int x) {\n") + body + "}\n"});
  // The comment names `after_target` before the real definition, whose brace stands on the next
  // line. Skipping the comment must not swallow the definition that late.c depends on.
  rows.push_back({"after.c", "/*\n * after_target(x) follows\n */\nint after_target(int x)\n{\n  return x;\n}\n"});
  rows.push_back({"late.c", "void late(void) {\n  after_target(2);\n}\n"});
  std::vector<Expect> expect = {{"user.c", "defs.c", kCall}, {"late.c", "after.c", kCall}};
  for (const auto& [path, body] : bodies) {
    expect.push_back({"user.c", path, std::nullopt});
    // The bodies must still count as callers. This holds for comment.c too: a name followed by "("
    // inside a comment defines nothing but does link to its definition.
    expect.push_back({path, "defs.c", kCall});
  }
  expect_weights(build(rows), expect, "statement and comment lines");
}

TEST(CFamilyEdges, HeaderSourcePairing) {
  struct Case {
    std::vector<std::string> paths;
    size_t pairs;
  };
  // Stems pair without regard to case, directories do not. Two headers make no pair, one header
  // pairs with each of its sources, and ".ipp" and ".tpp" files do not count as sources.
  const std::vector<Case> cases = {
      {{"src/Foo.h", "src/foo.c"}, 1},
      {{"src/foo.h", "src/foo.hpp"}, 0},
      {{"src/foo.h", "src/foo.c", "src/foo.cpp"}, 2},
      {{"src/a/foo.c", "src/A/foo.h"}, 0},
      {{"foo.h", "foo.c", "foo.ipp", "foo.tpp"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<Row> rows;
    // The text has no include and no call, so whatever edges appear come from pairing alone.
    for (const std::string& p : c.paths) rows.push_back({p, "int x;\n"});
    // A pair is stored as two entries, header to source and the reverse, hence the factor of two.
    EXPECT_EQ(build(rows).size(), 2 * c.pairs) << c.paths.front();
  }
}

TEST(CFamilyEdges, ExpiryDuringIncludesKeepsWhatWasLinkedAndPairsNothing) {
  std::vector<Row> rows;
  // Each source includes the header of the next index, not its own, so include edges and pairing
  // edges fall on different file pairs and can be told apart. The sources come first, which makes
  // a fragment's position equal to its `i`.
  for (int i = 0; i < 300; ++i)
    rows.push_back({"d/f" + std::to_string(i) + ".c", "#include \"f" + std::to_string(i + 1) + ".h\"\n"});
  for (int i = 0; i < 300; ++i) rows.push_back({"d/f" + std::to_string(i) + ".h", "int x;\n"});
  const EdgeMap full = build(rows);
  EXPECT_EQ(weight(full, "d/f0.h", "d/f0.c"), kPair);
  // Stopping at the second poll leaves f0.c to f255.c linked and f256.c untouched, so the poll
  // falls after 256 fragments. A change to that interval moves the indexes checked below.
  const EdgeMap stopped = semantic_test::build_stopping_at_poll(CFamilyEdgeBuilder(), fragments(rows), 2);
  EXPECT_EQ(weight(stopped, "d/f0.c", "d/f1.h"), kInclude);
  EXPECT_EQ(weight(stopped, "d/f255.c", "d/f256.h"), kInclude);
  EXPECT_EQ(weight(stopped, "d/f256.c", "d/f257.h"), std::nullopt);
  // No source includes f0.h, so pairing is the one thing that could link it to f0.c, as it does in
  // `full`. Its absence shows that pairing is skipped once time has run out during the includes.
  EXPECT_EQ(weight(stopped, "d/f0.h", "d/f0.c"), std::nullopt);
}

TEST(CFamilyRelated, IncludeClosureTwoStepsOut) {
  // Steps count in both directions from socket.c. Outward, socket.h and log.h are one step away
  // and types.h, through socket.h, is two. Inward, lib/user.c is one step and app/app.c, which
  // includes "user.h", is two. deep/deep.c would be a third and is left out.
  semantic_test::Repo repo({
      {"src/net/socket.c", "#include \"socket.h\"\n#include \"util/log.h\"\n"},
      {"include/socket.h", "#include \"types.h\"\n"},
      {"include/Socket.hpp", "\n"},
      {"lib/log.h", "\n"},
      {"lib/user.c", "#include <net/socket.h>\n"},
      {"types/types.h", "\n"},
      {"app/app.c", "#include \"user.h\"\n"},
      {"deep/deep.c", "#include \"app.h\"\n"},
      {"x/uses_gone.c", "#include \"gone.h\"\n"},
      {"README.md", "socket.h\n"},
  });
  // README.md mentions "socket.h" but is not a C-family file, and include/Socket.hpp differs from
  // the included name, so both are there to be left out. The changed file is listed too and must
  // not come back.
  const Paths candidates = {"deep/deep.c", "app/app.c",  "types/types.h", "lib/user.c",     "lib/log.h",
                            "include/socket.h", "include/Socket.hpp", "README.md", "x/uses_gone.c", "src/net/socket.c"};
  CFamilyEdgeBuilder b;
  // The result is in path order, not in the order of the candidates.
  EXPECT_EQ(semantic_test::related(b, repo, {"src/net/socket.c"}, candidates),
            (Paths{"app/app.c", "include/socket.h", "lib/log.h", "lib/user.c", "types/types.h"}));
  // A changed file that cannot be read still names its stem headers.
  EXPECT_EQ(semantic_test::related(b, repo, {"src/gone.c"}, candidates), (Paths{"x/uses_gone.c"}));
  // A changed file outside the C family starts no search, even though its text holds the name of a
  // header.
  EXPECT_TRUE(semantic_test::related(b, repo, {"README.md"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
