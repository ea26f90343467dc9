/*
 * Checks how JavaScript and TypeScript import text becomes a map from local name to module and
 * exported name, plus a list of star re-exported modules. parse_js_imports works on text alone,
 * while collect_imports takes a project file, goes by its language and keeps the result in the
 * context. Two statement matchers are compared with plain regular expressions on random text, and
 * the parser gets one input on which a naive search would be quadratic.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "bindings/js_imports.h"
#include "bindings_test_support.h"

using namespace quorvel;
using bindings_testing::ExpectedBindings;
using bindings_testing::named;
using bindings_testing::whole;
using bindings_testing::Project;


TEST(JsImports, StatementShapes) {
  struct Case {
    const char* text;
    ExpectedBindings bindings;
    std::vector<std::string> stars;
  };
  // The key is the new name, not the module's own: b: c binds c to b, and export { x as y } binds
  // y to x. Default imports map to the name default; namespaces, require and import() map to the
  // whole module. export * as utils is a binding, not a star. Neither d = 1 nor 1abc is an
  // identifier, so they bind nothing.
  const Case cases[] = {
      {"import React, { useState as useS, type Props } from 'react';",
       {{"React", named("react", "default")}, {"useS", named("react", "useState")}, {"Props", named("react", "Props")}},
       {}},
      {"import * as ns from './x'", {{"ns", whole("./x")}}, {}},
      {"import Def, * as ns from \"./x\"", {{"Def", named("./x", "default")}, {"ns", whole("./x")}}, {}},
      {"import './side-effect';", {}, {}},
      {"import {\n  a,\n  b,\n} from './m'", {{"a", named("./m", "a")}, {"b", named("./m", "b")}}, {}},
      {"import type { T } from './t'", {{"T", named("./t", "T")}}, {}},
      {"export { default } from './x'", {{"default", named("./x", "default")}}, {}},
      {"export * from './all'", {}, {"./all"}},
      {"export * as utils from './u'", {{"utils", whole("./u")}}, {}},
      {"export { x as y, z } from './m'", {{"y", named("./m", "x")}, {"z", named("./m", "z")}}, {}},
      {"const { a, b: c, d = 1 } = require('./lib')", {{"a", named("./lib", "a")}, {"c", named("./lib", "b")}}, {}},
      {"const lib = await import('./lib')", {{"lib", whole("./lib")}}, {}},
      {"let $x = require( \"./x\" )", {{"$x", whole("./x")}}, {}},
      {"import('./mod').then(async (m) => m.go())", {{"m", whole("./mod")}}, {}},
      {"import('./mod').then(function (m) {})", {{"m", whole("./mod")}}, {}},
      // A later pass rebinds a name.
      {"import a from './one'\nconst a = require('./two')", {{"a", whole("./two")}}, {}},
      {"import 1abc from './x'", {}, {}},
      {"import é, { _x } from './x'", {{"é", named("./x", "default")}, {"_x", named("./x", "_x")}}, {}},
      {"// import x from 'y' is still read: the passes see comments too\n", {{"x", named("y", "default")}}, {}},
  };
  for (const Case& c : cases) {
    const ImportBindings got = parse_js_imports(c.text);
    EXPECT_EQ(got.bindings, c.bindings) << c.text;
    // Compared as a list, so order and repeats count.
    EXPECT_EQ(got.star_modules, c.stars) << c.text;
  }
}

TEST(JsImports, Identifiers) {
  for (const char* yes : {"$el", "_x", "é", "a1", "ÄÖ"}) EXPECT_TRUE(is_js_identifier(yes)) << yes;
  for (const char* no : {"", "1abc", "a-b", "a b", "a=1"}) EXPECT_FALSE(is_js_identifier(no)) << no;
}

TEST(JsImports, CollectedOncePerFileByLanguage) {
  Project p({{"a.ts", "import { x } from './b'\n"},
             {"m.py", "from pkg import (\n  y,\n)\n"},
             {"bad.js", "import { x } from './b'\n\xff"},
             {"notes.md", "import { x } from './b'\n"}});
  BindingContext ctx = p.context();
  const auto ts = collect_imports(ctx, "a.ts");
  EXPECT_EQ(ts->bindings.at("x"), named("./b", "x"));
  EXPECT_EQ(collect_imports(ctx, "m.py")->bindings.at("y"), named("pkg", "y"));
  // A byte that is not valid UTF-8 discards the whole file, the good import before it included.
  // Like an unsupported or missing file it gives an empty result, not a null one.
  EXPECT_TRUE(collect_imports(ctx, "bad.js")->empty());
  EXPECT_TRUE(collect_imports(ctx, "notes.md")->empty());
  EXPECT_TRUE(collect_imports(ctx, "missing.ts")->empty());
  // The second call is served from the memo, even after the file changed.
  p.write("a.ts", "import { z } from './c'\n");
  EXPECT_EQ(collect_imports(ctx, "a.ts"), ts);
}

TEST(JsImports, ImportAndReexportMatchesAreThoseOfThePatternsOwnSearch) {
  // The patterns, searched the plain way, are the oracle, over texts made of
  // statements whose keyword, clause, from, specifier and tail are each
  // whole, cut short or missing.
  const Regex import_from(R"((?s)\bimport\s+(type\s+)?([^'"`;]*?)\s+from\s+['"]([^'"]+)['"])");
  // White space is required on both sides of from, so { a }from './m' is no match. A brace clause
  // ends at the first } but may span lines.
  const Regex export_from(R"((?s)\bexport\s+(type\s+)?(\*|\*\s+as\s+\w+|\{[^}]*\})\s+from\s+['"]([^'"]+)['"])");
  // Near misses sit among the real parts: ximport has no word boundary before import, and exports
  // no white space after export. An unclosed './m can still end at a quote in a later statement,
  // so one match may run over several statements.
  const std::vector<std::vector<std::string>> parts = {
      {"import ", "export ", "import\n", "export type ", "ximport ", "exports ", "import type "},
      {"", "d", "{ a, b as c }", "{ a", "* as ns", "*", "d, { a }", "d, * as ns", "x\n", "{ a }\n}", "\xc2\xa0é"},
      {" from ", " from", "from ", " ", "\n from\t", ""},
      {"'./m'", "\"./n\"", "'./m", "`x`", "", ";", "'"},
      {"\n", ";", "", " y ", "}", "{"}};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(11);
  auto same = [](const std::vector<RegexMatch>& a, const std::vector<RegexMatch>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].groups != b[i].groups) return false;
    }
    return true;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int statements = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < statements; ++i) {
      for (const std::vector<std::string>& choices : parts) text += choices[random() % choices.size()];
    }
    EXPECT_TRUE(same(js_import_from_matches(text), import_from.find_all(text))) << text;
    EXPECT_TRUE(same(js_export_from_matches(text), export_from.find_all(text))) << text;
  }

  // Statement openings by the hundred thousand whose statements never come,
  // then one real statement of each kind: searching from each opening to
  // where its statement fails, near the end of the text, would take time in
  // the square of the text.
  std::string hostile;
  for (int i = 0; i < 250000; ++i) hostile += "import x\nexport {\n";
  // The } closes the brace each export { was waiting for, and y stands where from would have to
  // be, so they all fail here. The quote in './side' stops the clause of each import x before it
  // can reach the from of the next statement.
  hostile += "} y\nimport './side'\nimport { a } from './a'\nexport * from './b'\n";
  const ImportBindings b = parse_js_imports(hostile);
  EXPECT_EQ(b.bindings.size(), 1u);
  // ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(b.find("a"));
  EXPECT_EQ(b.find("a")->module, "./a");
  EXPECT_EQ(b.star_modules, std::vector<std::string>{"./b"});
}
