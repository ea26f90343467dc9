// JavaScript/TypeScript specifiers, resolution, edges and related files.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "edges/semantic/javascript.h"
#include "edges/semantic/javascript_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::Expect;
using semantic_test::fragments;
using semantic_test::Row;
using Set = std::unordered_set<std::string>;
using Paths = std::vector<std::string>;

TEST(EdgesJsSpecifiers, PathsSpecifiersAndResolution) {
  // The extension is matched without regard to case, as .MJS shows. In the next list "src/.vue" is
  // refused: a name that is nothing but a dot and a suffix does not count as having that
  // extension.
  for (const char* p : {"src/App.vue", "src/Widget.svelte", "lib/a.MJS", "types/x.d.ts"}) EXPECT_TRUE(is_js_like_path(p));
  for (const char* p : {"Makefile", "README.md", "src/.vue", "a.json"}) EXPECT_FALSE(is_js_like_path(p));

  const std::pair<const char*, Set> specifiers[] = {
      {"import React from 'react';", {"react"}},
      {"const u = require( \"./util\" );\nconst l = await import('./lazy');", {"./util", "./lazy"}},
      {"import {\n  a,\n  b as c,\n} from \"./multi\";\nimport type { T } from './types'", {"./multi", "./types"}},
      {"import './polyfill';\nexport * from \"./all\";\nexport { x } from './x';", {"./polyfill", "./all", "./x"}},
      {"import x, * as ns from './both'; import y from \"./y\"", {"./both", "./y"}},
      {"export const a = 1;\nconst s = 'from';\nexport function f() { return 'x' }", {}},
      {"import fs = require('fs');", {"fs"}},
      // Type blocks without semicolons: each clause ends at the next export.
      {"export type A = {\n  a: number\n}\nexport {\n  b\n} from './re'\nexport type B = {\n  c: Array<A>\n}\n", {"./re"}},
  };
  // Compared as sets, so neither the order of the specifiers nor repeats matter. The row with
  // 'from' as a plain string expects nothing: the word alone does not make an import.
  for (const auto& [text, want] : specifiers) EXPECT_EQ(js_import_specifiers(text), want) << text;

  // Each row holds the importer, the specifier, the known paths and the expected result. A path
  // that climbs above the root resolves to nothing, even though x.ts is known; it is not clamped
  // to the root. Where several files fit, a fixed preference decides: index.tsx before index.js,
  // .cts before .mjs. An importer never resolves to itself, so "./a" from src/a.ts goes to
  // src/a.js. A bare name such as "react" stays unresolved even when react.js is known.
  const std::tuple<const char*, const char*, Set, std::optional<std::string>> resolutions[] = {
      {"src/app/main.ts", "../lib/x", {"src/lib/x.ts"}, "src/lib/x.ts"},
      {"index.ts", "./app", {"app.tsx"}, "app.tsx"},
      {"src/a.ts", "../../x", {"x.ts"}, std::nullopt},
      {"src/a.ts", "./widgets", {"src/widgets/index.js", "src/widgets/index.tsx"}, "src/widgets/index.tsx"},
      {"src/a.ts", "./b", {"src/b.mjs", "src/b.cts"}, "src/b.cts"},
      {"src/a.ts", "./data.json", {"src/data.json"}, "src/data.json"},
      {"src/a.ts", "./foo.js", {"src/foo.ts"}, "src/foo.ts"},
      {"src/a.ts", "./user.service", {"src/user.service.ts"}, std::nullopt},
      {"src/a.ts", "./a", {"src/a.js", "src/a.ts"}, "src/a.js"},
      {"src/a.ts", "react", {"react.js"}, std::nullopt},
  };
  for (const auto& [importer, spec, known, want] : resolutions)
    EXPECT_EQ(resolve_js_specifier(importer, spec, known), want) << importer << " " << spec;
}

// The TypeScript compiler's own reader of module specifiers: every specifier
// it finds must be found, on hand-written texts exactly and on the machine's
// JavaScript under node_modules at least.
TEST(EdgesJsOracle, TypeScriptPreProcessFileAgrees) {
  const std::string typescript = std::string(QUORVEL_SOURCE_DIR) + "/node_modules/typescript";
  // A missing compiler or node fails the test instead of skipping it, so the comparison cannot
  // silently stop running.
  ASSERT_TRUE(std::filesystem::exists(typescript)) << "node_modules/typescript is not installed: run npm ci";
  const auto node = semantic_test::find_tool("node");
  ASSERT_TRUE(node) << "node is not installed: scripts/install provides it";
  const Paths exact = {
      "import React, { useState } from 'react';\nimport {\n  a,\n  b,\n} from \"./multi\";\n",
      "import './side-effect';\nexport * from './reexport';\nexport { x as y } from \"./named\";\n",
      "const fs = require('fs');\nconst lazy = import('./lazy');\nimport type { T } from './types';\n",
      "import def, * as ns from './both'\nimport fs2 = require('fs2')\nexport const from = 1\n",
  };
  // The hand-written texts go in first. Their position is what later separates them: an index
  // below exact.size() means an exact comparison.
  nlohmann::json texts = nlohmann::json::array();
  for (const std::string& t : exact) texts.push_back(t);
  size_t sampled = 0;
  std::error_code ec;
  // The error-code overloads keep an unreadable directory from throwing; sampling then ends with
  // what it has. At most 300 files are taken, in whatever order the directory iterator yields
  // them, so the sample can differ between machines.
  for (auto it = std::filesystem::recursive_directory_iterator(std::string(QUORVEL_SOURCE_DIR) + "/node_modules", ec);
       it != std::filesystem::recursive_directory_iterator() && sampled < 300; it.increment(ec)) {
    if (ec) break;
    const std::string path = it->path().string();
    // The compiler's own package is left out of the sample.
    if (path.find("/typescript/") != std::string::npos || !it->is_regular_file(ec)) continue;
    const std::string ext = it->path().extension().string();
    // Declaration files pass too, since the extension of "x.d.ts" is ".ts". A failed size query
    // returns the largest possible value and so skips the file.
    if ((ext != ".js" && ext != ".mjs" && ext != ".ts") || it->file_size(ec) > 200000) continue;
    std::ifstream in(path);
    texts.push_back(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    ++sampled;
  }
  // The texts travel through a file because together they can be far too long for a command line.
  semantic_test::Repo scratch({{"texts.json", texts.dump()}});
  // Under -e there is no script path in argv, so the first extra argument is argv[1], the
  // compiler's directory, and the second is argv[2], the texts. The output is one list of
  // specifiers per text, in input order.
  const char* script =
      "const ts = require(process.argv[1]);"
      "const texts = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));"
      "console.log(JSON.stringify(texts.map(t => ts.preProcessFile(t, true, true).importedFiles.map(f => f.fileName))));";
  const auto out = semantic_test::run_tool({*node, "-e", script, typescript, scratch.root() + "/texts.json"}, "/");
  ASSERT_TRUE(out) << "node failed";
  const nlohmann::json found = nlohmann::json::parse(*out);
  // The lists are matched to the texts by index, so a different count would pair them wrongly.
  ASSERT_EQ(found.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const Set ours = js_import_specifiers(texts[i].get<std::string>());
    const Set theirs(found[i].begin(), found[i].end());
    if (i < exact.size()) {
      EXPECT_EQ(ours, theirs) << exact[i];
      continue;
    }
    // For sampled code only one direction is checked: a specifier the compiler finds must be in
    // our set, while additional ones of ours are allowed.
    for (const std::string& s : theirs) EXPECT_TRUE(ours.count(s)) << "text " << i << ": " << s;
  }
}

// Builds without a repository root, so the edges rest on the rows alone. An expected weight of
// nullopt means that the edge must not exist.
void check(const std::vector<Row>& rows, const std::vector<Expect>& expects, const char* what) {
  semantic_test::expect_weights(JavaScriptEdgeBuilder().build(fragments(rows), std::nullopt), expects, what);
}

TEST(EdgesJsBuild, WeightsOfEachKind) {
  // Calls weigh 0.7 from the .mts file but 0.5 from .vue and .js, and the capitalised name in
  // b.mts weighs 0.65, even inside a comment. The way back has half the weight, for example 0.7
  // and 0.35. self.ts defines render itself, so its call does not lead to lib/render.ts.
  check({{"lib/render.ts", "export function render() {}\n"},
         {"app/a.vue", "render(x)\n"},
         {"app/b.mts", "render(x)\n// see UserService\n"},
         {"lib/service.ts", "export class UserService {}\n"},
         {"app/c.js", "if (x) typeof(y); arr.map(f); new Map();\n"},
         {"lib/map.js", "function map() {}\nclass Map {}\n"},
         {"app/self.ts", "function render() { render() }\n"}},
        {{"app/a.vue", "lib/render.ts", 0.5},
         {"lib/render.ts", "app/a.vue", 0.25},
         {"app/b.mts", "lib/render.ts", 0.7},
         {"lib/render.ts", "app/b.mts", 0.35},
         {"app/b.mts", "lib/service.ts", 0.65},
         {"lib/service.ts", "app/b.mts", 0.325},
         {"app/c.js", "lib/map.js", 0.5},
         {"app/self.ts", "lib/render.ts", std::nullopt}},
        "calls, capitalised names, keywords, a fragment's own names");

  // The text declares nothing, so the name must come from the label: "Cart.total[42]" without its
  // bracket and its qualifier is total, which b.ts calls. The label "[3]" has nothing in front of
  // the bracket and so offers no name.
  check({{"a.ts", "Cart.total[42]\n", 1, 0, 0, std::string("Cart.total[42]")},
         {"b.ts", "total()\n"},
         {"c.ts", "[3]\n", 1, 0, 0, std::string("[3]")},
         {"d.ts", "x()\n"}},
        {{"b.ts", "a.ts", 0.7}}, "a Function's label names it");

  check({{"src/a.ts", "import { b } from './b';\nimport { a } from './a';\n", 1},
         {"src/a.ts", "x\n", 3},
         {"src/a.ts", "y\n", 5},
         {"src/b.tsx", "p\n", 1},
         {"src/b.tsx", "q\n", 3},
         {"src/c.ts", "import './style.css';\n"}},
        {{"src/a.ts:5", "src/b.tsx:3", 0.55},
         {"src/b.tsx:1", "src/a.ts:3", 0.275},
         {"src/a.ts:1", "src/a.ts:3", std::nullopt}},
        "every fragment of an importer to every fragment of the imported file");

  // Up to 256 pairs every fragment links to every fragment, past that through
  // the representatives (a:1 and b:51). 257 is prime, and with a side of one
  // fragment both ways give the same edges, so 258 is the first count past
  // the limit that tells them apart.
  struct Sizes {
    uint32_t a, b;
    bool every_pair;
  };
  // 20 * 20 = 400 is well past the limit, 16 * 16 = 256 lies exactly on it and 2 * 129 = 258 just
  // past it.
  for (const Sizes& n : {Sizes{20, 20, false}, Sizes{16, 16, true}, Sizes{2, 129, false}}) {
    std::vector<Row> big = {{"big/a.ts", "import { b } from './b';\n", 1, 0, 50}};
    for (uint32_t i = 1; i < n.a; ++i) big.push_back({"big/a.ts", "a\n", 10 * i});
    // The fragments of b start at 1, 11, 21 and so on, so i == 5 is the one at 51, made the
    // representative by its 50. Each b count must therefore be at least 6.
    for (uint32_t i = 0; i < n.b; ++i) big.push_back({"big/b.ts", "b\n", 10 * i + 1, 0, i == 5 ? 50u : 0u});
    const std::string what = std::to_string(n.a * n.b) + " import pairs";
    // The first two edges have a representative at one end and exist either way. a:10 to b:11 has
    // none, so it appears only when every pair is linked.
    check(big,
          {{"big/a.ts:10", "big/b.ts:51", 0.55},
           {"big/a.ts:1", "big/b.ts:11", 0.55},
           {"big/a.ts:10", "big/b.ts:11", n.every_pair ? std::optional<double>(0.55) : std::nullopt}},
          what.c_str());
  }

  // One count on each side of the limit: the same call links to d0.js while 8 files define dup,
  // and a ninth definition makes the name too common to link anything.
  for (int files : {8, 9}) {
    std::vector<Row> rows = {{"user.js", "dup()\n"}};
    for (int i = 0; i < files; ++i) rows.push_back({"d" + std::to_string(i) + ".js", "function dup() {}\n"});
    check(rows, {{"user.js", "d0.js", files == 8 ? std::optional<double>(0.5) : std::nullopt}},
          "a name defined in 8 files links, in 9 it does not");
  }
  // A fragment that is not JavaScript gives no edges, even though its text looks like a call.
  EXPECT_EQ(JavaScriptEdgeBuilder().build(fragments({{"a.py", "x()"}}), std::nullopt).size(), 0u);
}

TEST(EdgesJsRelated, MentionsExportsAndImports) {
  semantic_test::Repo repo({
      {"src/utils/format.ts", "import { c } from './c';\nexport function fmt() {}\nexport class Money {}\n"},
      {"src/app.ts", "import { fmt } from './utils/format';\n"},
      {"src/utils/c.ts", "import './c.css';\nimport { d } from './d';\n"},
      {"src/utils/c.css", "a {}\n"},
      {"src/utils/d.ts", "import { e } from './e';\n"},
      {"src/utils/e.ts", "export const e = 1;\n"},
      {"src/pay.ts", "import Cash, { Other } from './x';\nimport {\n  Money as Cash2,\n} from './money';\n"},
      {"src/default.ts", "import Cash, { Money } from './elsewhere';\n"},
      {"src/main.ts", "import { run } from './app';\n"},
      {"src/far.ts", "import { m } from './main';\n"},
      {"README.md", "import x from './utils/format'\n"},
  });
  // app.ts is listed twice and the changed file is among the candidates; the result names app.ts
  // once and leaves the changed file out.
  const Paths candidates = {"src/app.ts",  "src/utils/c.ts", "src/utils/c.css", "src/utils/d.ts", "src/utils/e.ts",
                            "src/pay.ts",  "src/default.ts", "src/main.ts",     "src/far.ts",     "README.md",
                            "src/app.ts",  "src/utils/format.ts"};
  // The search stops after two passes, so far.ts, which imports main.ts, and e.ts, which d.ts
  // imports, stay out. pay.ts is found through the exported name Money, although its './money' is
  // no file here. README.md is not a JavaScript path, so its import line is not considered.
  const JavaScriptEdgeBuilder js;
  // Pass one: app.ts (mention), pay.ts (named import of Money), c.ts (import);
  // pass two: main.ts (mentions app), c.css and d.ts (c.ts's imports).
  EXPECT_EQ(semantic_test::related(js, repo, {"src/utils/format.ts"}, candidates),
            (Paths{"src/app.ts", "src/main.ts", "src/pay.ts", "src/utils/c.css", "src/utils/c.ts",
                   "src/utils/d.ts"}));
  // The same holds for the starting point: a changed file that is not JavaScript relates to
  // nothing, despite the import it contains.
  EXPECT_TRUE(semantic_test::related(js, repo, {"README.md"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
