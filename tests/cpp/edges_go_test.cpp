// Go scanning, edges and related files.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "edges/semantic/go.h"
#include "semantic_test_support.h"
#include "util/text.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using semantic_test::Row;
using semantic_test::weight;
using Paths = std::vector<std::string>;

// Drops order and repeats, so that import lists can be compared as sets where the order of the
// files does not matter.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Results are compared as vectors, so the scanner must keep source order and report a repeated
// path once.
TEST(EdgesGoScan, Imports) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // The strings after a closed block show whether the scanner leaves the block at its parenthesis:
  // in the fourth case "c" belongs to a var and must not join "a" and "b". A line that merely
  // begins with the letters of the keyword, such as `imports = append(...)`, opens nothing, and a
  // path in back quotes yields no import.
  const Case cases[] = {
      {"import \"fmt\"", {"fmt"}},
      {"import f \"fmt\"\nimport . \"os\"\nimport _ \"embed\"\n  import \"io\"", {"fmt", "os", "embed", "io"}},
      {"import (\r\n\t\"fmt\"\r\n\tj \"encoding/json\"\r\n)\r\n", {"fmt", "encoding/json"}},
      {"import (\n\t// a comment\n\t\"a\" // trailing\n\t_ \"b\"\n)\nvar x = \"c\"\n", {"a", "b"}},
      // A block that opens and closes on one line leaves no block open.
      {"import (\"fmt\")\nvar s = []string{\n\t\"not/an/import\",\n}\n", {"fmt"}},
      {"import ( \"a\"; \"b\" )\n\"c\"\n", {"a", "b"}},
      {"import (\"a\"\n\t\"b\")\n\"c\"\n", {"a", "b"}},
      {"imports = append(imports, x)\n\"q\"\n", {}},
      {"import `raw`", {}},
      {"import \"fmt\"\nimport \"fmt\"", {"fmt"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_go_imports(c.text), c.want) << c.text;
}

TEST(EdgesGoScan, PackageAndReferences) {
  // The commented clause is passed over, leading blanks are accepted, and the first real clause
  // wins over the later `package other`.
  EXPECT_EQ(go_package_name("// package x\n  package main // note\npackage other"), "main");
  EXPECT_EQ(go_package_name("func f() {}"), std::nullopt);

  // One text feeds four result sets, and a name may land in several. `Copy` is a call through
  // `return Copy(s)` and also a type reference, while the lower-case `local()` appears in none of
  // them.
  GoReferences r = extract_go_references(
      "func NewServer(addr string) *Server {\n"
      "func (s *Server) Start() error {\n"
      "type Config struct {}\n"
      "http.ListenAndServe(addr, nil)\n"
      "s.Save(); Pkg.Foo(); ab.cd.Ef\n"
      "local()\n"
      "func (s *Server) Copy() *Server { return Copy(s) }\n"
      "\tfunc (s Server) Stop () {}\n");
  // Declarations are no calls, a method's name after its receiver included.
  EXPECT_EQ(r.calls, (std::unordered_set<std::string>{"Copy"}));
  // These are the names called after a dot. `Ef` is absent because no parenthesis follows it.
  EXPECT_EQ(r.selector_calls, (std::unordered_set<std::string>{"ListenAndServe", "Save", "Foo"}));
  // Capitalised names that do not follow a dot count here, functions and methods included, so
  // `NewServer` and `Start` are present. `Config` is absent, as the text declares it and never
  // refers to it.
  EXPECT_EQ(r.type_refs, (std::unordered_set<std::string>{"NewServer", "Server", "Start", "Pkg", "Copy", "Stop"}));
  // The same declaration on its own: with no body there is nothing that could supply a call, so
  // any entry would come from the method name itself.
  EXPECT_TRUE(extract_go_references("func (s *Server) Start() error {\n").calls.empty());
  // A pair needs no call: `ab.cd.Ef` gives the nearest qualifier with the name, ("cd", "Ef").
  // `s.Save` and `Pkg.Foo` yield no pair, though both are selector calls above.
  EXPECT_EQ(r.qualified_refs, (std::set<std::pair<std::string, std::string>>{{"http", "ListenAndServe"},
                                                                             {"cd", "Ef"}}));
  // White space before the name counts as nothing, whatever its kind.
  EXPECT_TRUE(extract_go_references("x.\u3000Foo()").selector_calls.count("Foo"));
}

using semantic_test::Expect;

// Builds the edges of the rows and compares the listed pairs only; an expectation of std::nullopt
// means that the edge must be absent. `what` names the scenario in a failure.
void check(const std::vector<Row>& rows, const std::vector<Expect>& expects, const char* what) {
  semantic_test::expect_weights(GoEdgeBuilder().build(fragments(rows), std::nullopt), expects, what);
}

TEST(EdgesGoBuild, WeightsOfEachKind) {
  // The last segment of the import, `util`, matches the package clause in two unrelated
  // directories, and both are linked. A reverse edge carries 0.4 of the forward weight: 0.7 * 0.4
  // = 0.28.
  check({{"a/main.go", "package main\nimport \"acme/shop/util\""},
         {"x/util/u1.go", "package util"},
         {"y/util/u2.go", "package util"},
         {"z/README.md", "package util"}},
        {{"a/main.go", "x/util/u1.go", 0.7}, {"x/util/u1.go", "a/main.go", 0.28}, {"a/main.go", "y/util/u2.go", 0.7}},
        "import by package name");

  // Nine files declare `package util`, one more than the eight that a name may have, so the name
  // route gives nothing. The file in acme/util declares `package x`, so its edge can come from its
  // directory alone.
  std::vector<Row> nine = {{"a/main.go", "package main\nimport \"acme/util\""}, {"acme/util/u.go", "package x"}};
  for (int i = 0; i < 9; ++i) nine.push_back({"p" + std::to_string(i) + "/u.go", "package util"});
  check(nine, {{"a/main.go", "p0/u.go", std::nullopt}, {"a/main.go", "acme/util/u.go", 0.7}},
        "nine files of a package name: only the directory route");

  // The clause says `shopping`, so no import ending in `cart` can match by package name. The
  // directory matches when the import path equals it, ends with it, or has a version segment such
  // as `/v2` after it; `cartx` shows that whole segments are compared.
  check({{"internal/cart/c.go", "package shopping"},
         {"a.go", "package a\nimport \"internal/cart\""},
         {"b.go", "package b\nimport \"acme/shop/internal/cart\""},
         {"c.go", "package c\nimport \"acme/shop/internal/cart/v2\""},
         {"d.go", "package d\nimport \"acme/shop/internal/cartx\""}},
        {{"a.go", "internal/cart/c.go", 0.7},
         {"b.go", "internal/cart/c.go", 0.7},
         {"c.go", "internal/cart/c.go", 0.7},
         {"d.go", "internal/cart/c.go", std::nullopt}},
        "directory matches");

  // Several kinds of link in one set, with the type reference (0.65) above calls and qualified
  // references (0.6). `util.Missing()` links to util/u.go although that file defines no such name:
  // the qualifier matching the package is enough. `s.Save()` must not reach srv/save.go, while a
  // second `Save` stands in the caller's own package. Files joined by nothing but their package
  // get 0.05 in both directions.
  check({{"srv/types.go", "package srv\ntype Server struct{}"},
         {"srv/new.go", "package srv\nfunc NewServer() *Server { return nil }"},
         {"srv/save.go", "package srv\nfunc (s *Server) Save() {}"},
         {"app/main.go", "package main\nfunc main() { s := srv.NewServer(); s.Save(); Helper(); util.Missing() }"},
         {"app/helper.go", "package main\nfunc Helper() {}\nfunc Save() {}"},
         {"util/u.go", "package util"}},
        {{"srv/new.go", "srv/types.go", 0.65},
         {"srv/types.go", "srv/new.go", 0.26},
         {"app/main.go", "srv/new.go", 0.6},
         {"app/main.go", "srv/save.go", std::nullopt},
         {"app/main.go", "app/helper.go", 0.6},
         {"app/main.go", "util/u.go", 0.6},
         {"srv/save.go", "srv/new.go", 0.05},
         {"srv/new.go", "srv/save.go", 0.05}},
        "types, calls, selector calls, qualified references, same package");

  // Both files define `Copy` as a method and neither calls it, so they stay unlinked, whereas the
  // real call in c.go links to both definitions. If the name after a receiver counted as a call,
  // all implementations of a common method would link to one another.
  check({{"a/a.go", "package a\nfunc (r *A) Copy() *A { return r }"},
         {"b/b.go", "package b\nfunc (r *B) Copy() *B {\n\treturn r\n}"},
         {"c/c.go", "package c\nfunc f() { Copy() }"}},
        {{"a/a.go", "b/b.go", std::nullopt},
         {"b/b.go", "a/a.go", std::nullopt},
         {"c/c.go", "a/a.go", 0.6},
         {"c/c.go", "b/b.go", 0.6}},
        "a method declaration calls no other implementation of its name");

  // A file that defines `init` links to its package at 0.15 instead of the plain 0.05. The way
  // back is 0.15 * 0.4 = 0.06, which is above the plain weight too.
  check({{"p/a.go", "package p\nfunc init() {}"}, {"p/b.go", "package p"}},
        {{"p/a.go", "p/b.go", 0.15}, {"p/b.go", "p/a.go", 0.06}}, "init package weight");

  // The broken `func (` line must not swallow the declaration after it: `Save` still has to enter
  // the index for the call in another package to find it.
  check({{"p/a.go", "package p\nfunc (\nfunc (s *T) Save() {}"}, {"q/b.go", "package q\nfunc f() { Save() }"}},
        {{"q/b.go", "p/a.go", 0.6}}, "a method declared after an unclosed receiver");

  // Both sides of the limit on definitions of one name: the eighth file still links, and the ninth
  // removes the links of the name altogether, not just the surplus.
  for (int files : {8, 9}) {
    std::vector<Row> rows = {{"main.go", "package main\nfunc main() { Dup() }"}};
    for (int i = 0; i < files; ++i) rows.push_back({"d" + std::to_string(i) + "/d.go", "package d\nfunc Dup() {}"});
    check(rows, {{"main.go", "d0/d.go", files == 8 ? std::optional<double>(0.6) : std::nullopt}},
          "a name defined in 8 files links, in 9 it does not");
  }

  std::vector<Row> wide = {{"lib/lib.go", "package lib\n// the package\n", 1, 0, 50},
                           {"lib/lib.go", "func Shared() {}", 10},
                           {"other/a.go", "package other\nfunc A() { Shared() }"},
                           {"other/b.go", "package other\nimport \"acme/lib\"\nfunc B() { Shared() }"},
                           {"lib/user.go", "package lib\nfunc U() { Shared() }"}};
  // These users each sit in a package of their own and import nothing; they serve to make the name
  // widely used.
  for (int i = 0; i < 70; ++i)
    wide.push_back({"u" + std::to_string(i) + "/u.go", "package u" + std::to_string(i) + "\nfunc F() { Shared() }"});
  check(wide,
        {{"other/a.go", "lib/lib.go:10", std::nullopt},
         {"other/b.go", "lib/lib.go:10", 0.6},
         {"other/b.go", "lib/lib.go:1", 0.7},
         {"lib/user.go", "lib/lib.go:10", 0.6}},
        "a widely used name links within its package or through an import");
}

TEST(EdgesGoBuild, ImportsOfAFileStartAtItsRepresentative) {
  const EdgeMap edges = GoEdgeBuilder().build(fragments({{"a/a.go", "package a\nimport \"x/b\"", 1, 0, 1},
                                                         {"a/a.go", "func Big() {\n}\n", 5, 0, 90},
                                                         {"x/b/b.go", "package b"}}),
                                              std::nullopt);
  EXPECT_EQ(weight(edges, "a/a.go:5", "x/b/b.go"), 0.7);
  EXPECT_EQ(weight(edges, "a/a.go:1", "x/b/b.go"), std::nullopt);
}

// Sizes run from 0 to 19 and the files from 12 up are linked, which makes the eight largest. The
// files declare `package impl`, so the import `.../big` can reach them through the directory only.
TEST(EdgesGoBuild, AnImportReachesTheLargestFilesOfABigDirectory) {
  std::vector<Row> rows = {{"cmd/main.go", "package main\nimport \"acme/internal/big\""}};
  for (int i = 0; i < 20; ++i)
    rows.push_back({"internal/big/f" + std::to_string(i) + ".go", "package impl", 1, 0, static_cast<uint32_t>(i)});
  const auto edges = semantic_test::file_edges(GoEdgeBuilder().build(fragments(rows), std::nullopt));
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(edges.count({"cmd/main.go", "internal/big/f" + std::to_string(i) + ".go"}), i >= 12 ? 1u : 0u) << i;
}

// Packages of 100, 40, 40 and 5 files show the cap on same-package links from both sides. The two
// `main` packages share a name but not a directory, and must stay apart.
TEST(EdgesGoBuild, SamePackageFanOutIsCapped) {
  std::vector<Row> rows;
  for (int i = 0; i < 100; ++i) rows.push_back({"big/f" + std::to_string(i) + ".go", "package big"});
  for (const char* dir : {"cmd/a", "cmd/b"})
    for (int i = 0; i < 40; ++i) rows.push_back({std::string(dir) + "/m" + std::to_string(i) + ".go", "package main"});
  for (int i = 0; i < 5; ++i) rows.push_back({"small/s" + std::to_string(i) + ".go", "package small"});
  const auto edges = semantic_test::file_edges(GoEdgeBuilder().build(fragments(rows), std::nullopt));

  std::map<std::string, int> forward;  // forward edges weigh 0.05, reverse ones 0.02
  for (const auto& [pair, w] : edges)
    if (w > 0.04) ++forward[pair.first];
  // At most 64 forward edges leave a file. The 0.04 threshold above keeps the 0.02 reverse edges
  // out of this count.
  for (const auto& [from, n] : forward) EXPECT_LE(n, 64) << from;
  // Within the big package the windows overlap: the first file reaches the
  // last through the chain.
  std::set<std::string> reached = {"big/f0.go"};
  // Repeats passes over all edges until one adds no file, since a pass may meet an edge before its
  // source has been reached.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pair, w] : edges)
      if (reached.count(pair.first) && reached.insert(pair.second).second) grew = true;
  }
  EXPECT_TRUE(reached.count("big/f99.go"));
  // Equal package names in different directories are different packages.
  EXPECT_FALSE(edges.count({"cmd/a/m0.go", "cmd/b/m0.go"}));
  // With 40 files the package is below the cap, so its first file links straight to its last.
  EXPECT_TRUE(edges.count({"cmd/a/m0.go", "cmd/a/m39.go"}));
  // A package of five files is linked in full: the first file has the four others as targets.
  EXPECT_EQ(forward["small/s0.go"], 4);
}

// The build is stopped at its second poll. With polls before fragments 0 and 256, exactly d0 to
// d255 have been linked by then, and their edges are kept. The target is the last fragment of the
// input, so it must be indexed before linking begins.
TEST(EdgesGoBuild, PollsBeforeEvery256thFragment) {
  std::vector<Row> rows;
  for (int i = 0; i < 600; ++i)
    rows.push_back({"d" + std::to_string(i) + "/f.go", "package p" + std::to_string(i) + "\nimport \"x/lib\""});
  rows.push_back({"lib/lib.go", "package lib"});
  const EdgeMap edges = semantic_test::build_stopping_at_poll(GoEdgeBuilder(), fragments(rows), 2);
  size_t linked = 0;
  for (int i = 0; i < 600; ++i)
    if (weight(edges, "d" + std::to_string(i) + "/f.go", "lib/lib.go")) {
      EXPECT_LT(i, 256);
      ++linked;
    }
  EXPECT_EQ(linked, 256u);
}

// From cart.go the import steps run both ways: util then money through imports, api then web
// through importers. far and edge lie three steps away and stay out. broken.go comes in by sharing
// the directory, whereas noclause/n.go imports cart but has no package clause and is left out.
TEST(EdgesGoRelated, PackageDirectoryAndTwoImportSteps) {
  semantic_test::Repo repo({
      {"shop/cart/cart.go", "package cart\nimport \"acme/shop/util\"\n"},
      {"shop/cart/total.go", "package cart\n"},
      {"shop/cart/broken.go", "// no package clause\n"},
      {"shop/util/util.go", "package UTIL\nimport \"acme/shop/money\"\n"},
      {"shop/money/money.go", "package money\nimport \"acme/shop/far\"\n"},
      {"shop/far/far.go", "package far\n"},
      {"shop/api/api.go", "package api\nimport (\n\t\"acme/shop/cart\"\n)\n"},
      {"shop/web/web.go", "package web\nimport \"acme/shop/api\"\n"},
      {"shop/edge/edge.go", "package edge\nimport \"acme/shop/web\"\n"},
      {"shop/v2/v.go", "package v2\nimport \"acme/cart/v2\"\n"},
      {"shop/noclause/n.go", "import \"acme/shop/cart\"\n"},
      {"other/twin/cart.go", "package twin\n"},
      {"notes.md", "package cart\n"},
  });
  // The list holds the changed file itself and api.go twice; the result must leave out the first
  // and name the second once.
  std::vector<std::string> candidates = {
      "shop/cart/total.go", "shop/cart/broken.go", "shop/util/util.go", "shop/money/money.go",
      "shop/far/far.go",    "shop/api/api.go",     "shop/web/web.go",   "shop/edge/edge.go",
      "shop/v2/v.go",       "shop/noclause/n.go",  "other/twin/cart.go", "notes.md",
      "shop/cart/cart.go",  "shop/api/api.go"};
  const GoEdgeBuilder go;
  EXPECT_EQ(semantic_test::related(go, repo, {"shop/cart/cart.go", "notes.md"}, candidates),
            (std::vector<std::string>{"shop/api/api.go", "shop/cart/broken.go", "shop/cart/total.go",
                                      "shop/money/money.go", "shop/util/util.go", "shop/web/web.go"}));
  // A changed file that is not Go relates to nothing, even though its text looks like a package
  // clause.
  EXPECT_TRUE(semantic_test::related(go, repo, {"notes.md"}, candidates).empty());
  // A changed file without a package clause relates its directory only.
  EXPECT_EQ(semantic_test::related(go, repo, {"shop/noclause/n.go"}, {"shop/cart/cart.go", "shop/api/api.go"}),
            std::vector<std::string>{});
  // Known contents stand in for the files.
  FileTextIndex texts;
  // On disk cart.go imports util, in this text far. Getting far.go without util.go proves that the
  // given text replaces the file instead of adding to it.
  texts.insert("shop/cart/cart.go", make_shared_str("package cart\nimport \"acme/shop/far\"\n"));
  EXPECT_EQ(go.related_files(Paths{"shop/cart/cart.go"}, Paths{"shop/far/far.go", "shop/util/util.go"}, repo.root(), &texts),
            std::vector<std::string>{"shop/far/far.go"});
}

// `go list` names each package's import paths, its name and files; the
// scanners must agree, and the related files of a changed file must be the
// packages two import steps away in either direction (package names in the
// fixture are unique, so name matching is exact here).
TEST(EdgesGoOracle, GoListAgrees) {
  const auto go = semantic_test::find_tool("go");
  // A missing tool fails the test instead of skipping it, so the comparison cannot silently drop
  // out.
  ASSERT_TRUE(go) << "go is not installed: scripts/install provides it";
  // Every file of a package imports the same packages of the module, so that
  // file and package steps agree.
  semantic_test::Repo repo({
      {"go.mod", "module example.com/shop\n\ngo 1.21\n"},
      {"cart/cart.go", "package cart\n\nimport (\"fmt\"; \"example.com/shop/money\")\n"},
      {"cart/total.go", "package cart\r\n\r\nimport (\r\n\tstr \"strings\"\r\n\t_ \"embed\"\r\n"
                        "\tm \"example.com/shop/money\"\r\n)\r\n"},
      {"money/money.go", "package money\n\nimport . \"math\"\n\n// Zero is nothing.\nconst Zero = 0\n"},
      {"api/api.go", "package api\n\nimport \"example.com/shop/cart\"\nimport \"os\"\n"
                     "import u \"example.com/shop/util\"\n"},
      {"api/x.go", "package api\n\nimport (\n\t// a comment\n\t\"example.com/shop/util\" // note\n"
                   "\t\"example.com/shop/cart\"\n)\n"},
      {"util/util.go", "package util\n\nconst U = 1\n"},
      {"web/web.go", "package web\n\nimport \"example.com/shop/api\"\n"},
      {"edge/edge.go", "package edge\n\nimport \"example.com/shop/web\"\n"},
  });
  // The go command skips directories whose names begin with a dot when it expands `./...`, so a
  // cache below .git adds no packages to the listing.
  const std::string cache = repo.root() + "/.git/gocache";
  // Prints one line per package: import path, name, files and imports, parted by bars. The
  // environment keeps the run local: no toolchain download, no module proxy and no enclosing
  // workspace.
  auto out = semantic_test::run_tool(
      {*go, "list", "-f", "{{.ImportPath}}|{{.Name}}|{{join .GoFiles \",\"}}|{{join .Imports \",\"}}", "./..."},
      repo.root(),
      {"GOTOOLCHAIN=local", "GOPROXY=off", "GOFLAGS=-mod=mod", "GOCACHE=" + cache, "GOPATH=" + cache + "/path",
       "GOWORK=off"});
  ASSERT_TRUE(out) << "go list failed";

  // Drops empty pieces, so that a package without imports gives an empty list and not a list of
  // one empty path.
  auto split = [](const std::string& s, char sep) {
    std::vector<std::string> v;
    for (std::string_view piece : split_every(s, sep))
      if (!piece.empty()) v.emplace_back(piece);
    return v;
  };
  const std::string module = "example.com/shop";
  std::map<std::string, std::vector<std::string>> package_files;   // dir -> files
  std::map<std::string, std::set<std::string>> package_imports;    // dir -> module-local imported dirs
  for (const std::string& line : split(*out, '\n')) {
    // Empty fields must be kept here, unlike in `split`: the line for util ends in a bar and still
    // has to give four fields. The fields are views into `line` and live no longer than it does.
    const std::vector<std::string_view> f = split_every(line, '|');
    ASSERT_EQ(f.size(), 4u) << line;
    // Cuts the module path and its slash, so `example.com/shop/cart` becomes `cart`. A package in
    // the module root would have nothing after the module path and make substr throw, so the
    // fixture keeps its Go files in subdirectories.
    const std::string dir = std::string(f[0]).substr(module.size() + 1);
    std::set<std::string> ours;
    for (const std::string& file : split(std::string(f[2]), ',')) {
      const std::string rel = dir + "/" + file;
      package_files[dir].push_back(rel);
      std::ifstream in(repo.root() + "/" + rel);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(go_package_name(text), std::string(f[1])) << rel;
      for (const std::string& i : parse_go_imports(text)) ours.insert(i);
    }
    // `go list` reports the imports of a package as a whole, so the scans of its files are merged
    // before comparing. For cart that is fmt and money from one file, strings, embed and money
    // from the other.
    EXPECT_EQ(ours, as_set(split(std::string(f[3]), ','))) << dir;
    // Standard library imports are left out, as they lead to no file of the fixture.
    for (const std::string& i : split(std::string(f[3]), ','))
      if (i.rfind(module + "/", 0) == 0) package_imports[dir].insert(i.substr(module.size() + 1));
  }
  // Guards the loops below, which would pass without checking anything if the listing were empty.
  ASSERT_EQ(package_files.size(), 6u);

  std::vector<std::string> all;
  for (const auto& [dir, files] : package_files) all.insert(all.end(), files.begin(), files.end());
  for (const auto& [changed_dir, files] : package_files) {
    // The packages within two import steps, either way.
    std::set<std::string> reached = {changed_dir}, frontier = {changed_dir};
    // A breadth-first walk in which the direction may change between steps. From cart the first
    // step finds money and api, the second web, which imports api, and util, which api imports;
    // edge would take a third.
    for (int step = 0; step < 2; ++step) {
      std::set<std::string> next;
      for (const auto& [dir, unused] : package_files)
        for (const std::string& f : frontier)
          if ((package_imports[dir].count(f) || package_imports[f].count(dir)) && !reached.count(dir))
            next.insert(dir);
      // `reached` grows after the scan, and the next step starts from the new packages alone.
      reached.insert(next.begin(), next.end());
      frontier = next;
    }
    // All files of the reached packages are wanted except the changed one; the other files of its
    // own package stay in.
    std::vector<std::string> want;
    for (const std::string& dir : reached)
      for (const std::string& f : package_files[dir])
        if (f != files.front()) want.push_back(f);
    // The comparison below is between vectors, so the order must be that of the paths and not of
    // the packages.
    std::sort(want.begin(), want.end());
    // With no text index given, the contents come from the files below the repository root.
    EXPECT_EQ(GoEdgeBuilder().related_files(Paths{files.front()}, all, repo.root(), nullptr), want) << files.front();
  }
}

}  // namespace
}  // namespace quorvel
