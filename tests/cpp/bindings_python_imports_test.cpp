#include <gtest/gtest.h>

#include "bindings/python_imports.h"
#include "bindings_test_support.h"

using namespace quorvel;
using bindings_testing::ExpectedBindings;
using bindings_testing::named;
using bindings_testing::whole;


TEST(PythonImports, StatementShapes) {
  struct Case {
    const char* text;
    ExpectedBindings bindings;
    std::vector<std::string> stars;
  };
  const Case cases[] = {
      {"from pkg.mod import (\n    a,\n    b as c,\n)\n", {{"a", named("pkg.mod", "a")}, {"c", named("pkg.mod", "b")}}, {}},
      {"from x import a, \\\n    b\n", {{"a", named("x", "a")}, {"b", named("x", "b")}}, {}},
      {"import a.b.c\nimport a.b.c as m\n", {{"a", whole("a")}, {"m", whole("a.b.c")}}, {}},
      {"import a, b\n", {{"a", whole("a")}, {"b", whole("b")}}, {}},
      {"from . import x\nfrom ..pkg import y as z\n", {{"x", named(".", "x")}, {"z", named("..pkg", "y")}}, {}},
      {"from m import *\nfrom m import *\n", {}, {"m", "m"}},
      // Comments, tabs and statements joined by ";" hide nothing.
      {"import os  # system\n", {{"os", whole("os")}}, {}},
      {"from x import a, b as c  # two names, d\n", {{"a", named("x", "a")}, {"c", named("x", "b")}}, {}},
      {"from x import (\n  a,  # first (of two\n  b as c,\n)\nimport d\n",
       {{"a", named("x", "a")}, {"c", named("x", "b")}, {"d", whole("d")}}, {}},
      {"import\tos\nfrom\tm\timport\ta\tas\tb\nimport\fz\n",
       {{"os", whole("os")}, {"b", named("m", "a")}, {"z", whole("z")}}, {}},
      {"import a; import b as c;\nfrom x import y; z = 1; from w import *\n",
       {{"a", whole("a")}, {"c", whole("b")}, {"y", named("x", "y")}}, {"w"}},
      {"from x import (a,\n b); import c\n", {{"a", named("x", "a")}, {"b", named("x", "b")}, {"c", whole("c")}}, {}},
      {"# import hidden\nx = 1  # from y import z\n", {}, {}},
      {"import\nfrom x\nfrom\n", {}, {}},
      {"from x import a\nimport a\n", {{"a", whole("a")}}, {}},
      {"    from x import a\nfromage import b\nimporter.run()\n", {{"a", named("x", "a")}}, {}},
      // An unclosed parenthesis stays pending to the end and is still read.
      {"from x import (a,\n b", {{"a", named("x", "a")}, {"b", named("x", "b")}}, {}},
      {"from x import a\r\nimport y\r\n", {{"a", named("x", "a")}, {"y", whole("y")}}, {}},
      {"", {}, {}},
      {"x = 1\n", {}, {}},
      // Lines opened by white space other than blanks (vertical tab, form
      // feed, carriage return, no-break and ideographic spaces) are read
      // like indented ones; a continuation line may start with anything.
      {"\vimport a\n\ffrom m import b\n\r\timport c\n", {{"a", whole("a")}, {"b", named("m", "b")}, {"c", whole("c")}}, {}},
      {"\xc2\xa0import a\n\xe3\x80\x80 from m import b\n", {{"a", whole("a")}, {"b", named("m", "b")}}, {}},
      {"from m import (a,\n# note\n) ; import c\n", {{"a", named("m", "a")}, {"c", whole("c")}}, {}},
      {"\xc3\xa9import a\n#import b\n  fimport c\n\timport d", {{"d", whole("d")}}, {}},
  };
  for (const Case& c : cases) {
    const ImportBindings got = parse_python_imports(c.text);
    EXPECT_EQ(got.bindings, c.bindings) << c.text;
    EXPECT_EQ(got.star_modules, c.stars) << c.text;
  }
}

TEST(PythonImports, ContinuationAfterAParenthesisedListEnds) {
  // The list closes on its own line; the next statement starts afresh.
  const ImportBindings got = parse_python_imports("from a import (\n x\n)\nimport b\nfrom c import d\n");
  EXPECT_EQ(got.bindings, (ExpectedBindings{{"x", named("a", "x")}, {"b", whole("b")}, {"d", named("c", "d")}}));
}

TEST(PythonImports, NonUtf8AndHugeInputDoNotFail) {
  EXPECT_TRUE(parse_python_imports("import \xff\xfe\nfrom \xc3 import x\n").star_modules.empty());
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "from m" + std::to_string(i) + " import (n" + std::to_string(i) + ",\n";
  // Every statement stays open, so the whole text becomes one logical line.
  const ImportBindings got = parse_python_imports(many);
  EXPECT_EQ(got.bindings.count("n0"), 1u);
}
