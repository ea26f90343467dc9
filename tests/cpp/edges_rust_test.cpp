// Rust scanning, edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/rust_lang.h"
#include "edges/semantic/rust_lang_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using semantic_test::Row;
using semantic_test::weight;
using Set = std::unordered_set<std::string>;

// The scanners hand back plain strings, so each case pins one rule. A mod.rs or lib.rs takes the
// name of its directory, lowercased (a/B/MOD.RS gives b), and keeps its own stem when the
// directory is missing, "." or "..". Other files use their stem, losing just the last extension:
// foo.test.rs gives foo.test.
TEST(EdgesRustScan, ModuleNamesDeclarationsAndUsePaths) {
  const std::pair<const char*, const char*> names[] = {
      {"a/B/MOD.RS", "b"}, {"./mod.rs", "mod"},   {"../lib.rs", "lib"}, {"/lib.rs", "lib"},
      {"lib.rs", "lib"},   {"src/lib.rs", "src"}, {"src/foo.test.rs", "foo.test"},
      {"src/.hidden.rs", ".hidden"}, {"src/Main.rs", "main"}, {"src/net/mod.rs", "net"}};
  for (const auto& [path, want] : names) EXPECT_EQ(rust_module_name(path), want) << path;

  // A declaration counts with or without a body, even when the brace stands on the next line, as
  // for f. Neither d, behind pub(crate), nor e, behind an attribute on the same line, is expected.
  EXPECT_EQ(rust_declared_modules("pub mod a;\nmod b {\n  mod c ;\npub(crate) mod d;\n#[cfg(test)] mod e {\nmod f\n{"),
            (Set{"a", "b", "c", "f"}));
  // A path stops before a brace group or a star, leaving the trailing "::", and before "as". The
  // pub use line adds nothing to this set.
  EXPECT_EQ(rust_use_paths("use a::b::C;\nuse a::b::{C, D};\nuse x::y as z;\nuse super::*;\npub use p::q;"),
            (Set{"a::b::C", "a::b::", "x::y", "super::"}));
}

using semantic_test::Expect;

// Builds edges from the rows unless a finished map is passed in given; the rows are then ignored.
// A std::nullopt weight in an expectation means that no edge may exist.
void check(const std::vector<Row>& rows, const std::vector<Expect>& expects, const char* what,
           const EdgeMap* given = nullptr) {
  semantic_test::expect_weights(given ? *given : RustEdgeBuilder().build(fragments(rows), std::nullopt), expects,
                                what);
}

TEST(EdgesRustBuild, WeightsOfEachKind) {
  // Reverse edges carry 0.4 of the forward weight: 0.7 gives 0.28 and 0.05 gives 0.02. Client is
  // defined in net.rs but app.rs names it through the crate root, so both the re-exporting lib.rs
  // and the defining net.rs are expected at 0.65.
  check({{"src/lib.rs", "mod net;\npub use net::Client;\n"},
         {"src/net.rs", "pub struct Client;\n"},
         {"src/app.rs", "use crate::Client;\n"},
         {"src/main.rs", "fn main() {}\n"}},
        {{"src/lib.rs", "src/net.rs", 0.7},
         {"src/net.rs", "src/lib.rs", 0.28},
         {"src/lib.rs", "src/main.rs", 0.05},
         {"src/main.rs", "src/lib.rs", 0.02},
         {"src/main.rs", "src/net.rs", std::nullopt},
         {"src/app.rs", "src/lib.rs", 0.65},
         {"src/app.rs", "src/net.rs", 0.65}},
        "module, re-export, alias through the re-export, same crate");

  // The file c2.rs defines just build, so its 0.6 is the weight of a plain call, while d.rs holds
  // both Wrap and build and shows the stronger 0.65 of the type reference. Three files define
  // helper: other::helper must pick other.rs by its module name, and self::helper must not reach
  // f.rs. Nothing defines missing, so thing::missing settles for the module file thing/mod.rs.
  check({{"a.rs", "pub trait Show {}\n"},
         {"b.rs", "impl<T: Clone> Show for Wrap<T> {}\n"},
         {"c.rs", "fn run() { let w = Wrap::new(); w.build(); build(1); f(2); Some(3); }\n"},
         {"d.rs", "pub struct Wrap;\nfn build() {}\n"},
         {"c2.rs", "fn build() {}\n"},
         {"e.rs", "fn go() { self::helper(); other::helper(); thing::missing(); }\nfn helper() {}\n"},
         {"f.rs", "fn helper() {}\n"},
         {"other.rs", "fn helper() {}\n"},
         {"thing/mod.rs", "// the thing module\n"}},
        {{"b.rs", "a.rs", 0.65},
         {"c.rs", "d.rs", 0.65},
         {"c.rs", "c2.rs", 0.6},
         {"e.rs", "f.rs", std::nullopt},
         {"e.rs", "other.rs", 0.65},
         {"e.rs", "thing/mod.rs", 0.65}},
        "trait implementation, type reference, calls, path pairs with their module fallback");

  // The helper called through self:: is this file's own (another fragment).
  check({{"e.rs", "fn go() { self::helper(); x.build(); }\n", 1}, {"e.rs", "fn helper() {}\nfn build() {}\n", 5},
         {"g.rs", "fn build() {}\n"}},
        {{"e.rs:1", "e.rs:5", 0.65}, {"e.rs:1", "g.rs", std::nullopt}}, "self paths and method calls stay in the file");

  // The first line opens a parenthesis that never closes, and the definitions below it must still
  // be found. The expected 0.65 is the weight of a type reference, so Thing has to be recognised;
  // a call to helper alone would carry 0.6.
  check({{"a.rs", "pub(\npub(crate) fn helper() {}\npub(in crate::x) struct Thing;\n"},
         {"b.rs", "fn g(t: Thing) { helper(); }\n"}},
        {{"b.rs", "a.rs", 0.65}}, "definitions after an unclosed visibility");

  // The stem of c/net/mod.rs is mod, so "mod net;" does not reach it, but its module name is net,
  // so the use path does, at 0.65. The two net.rs files get the higher 0.7 of the declaration.
  check({{"x.rs", "mod net;\nuse crate::net::Client;\n"},
         {"a/net.rs", "pub fn a() {}\n"},
         {"b/net.rs", "pub fn b() {}\n"},
         {"c/net/mod.rs", "pub fn c() {}\n"}},
        {{"x.rs", "a/net.rs", 0.7}, {"x.rs", "b/net.rs", 0.7}, {"x.rs", "c/net/mod.rs", 0.65}},
        "mod goes by file stem, use by module name");

  // Both sides of the limit are tried: no fragment defines missing, so the path can lead nowhere
  // but to the io modules, and a ninth file of that name removes the edge.
  for (int files : {8, 9}) {
    std::vector<Row> rows = {{"e.rs", "fn go() { io::missing(); }\n"}};
    for (int i = 0; i < files; ++i) rows.push_back({"m" + std::to_string(i) + "/io.rs", "// io\n"});
    check(rows, {{"e.rs", "m0/io.rs", files == 8 ? std::optional<double>(0.65) : std::nullopt}},
          "a path falls back to its module when 8 files or fewer carry the name");
  }

  for (int files : {8, 9}) {
    std::vector<Row> rows = {{"src/lib.rs", "mod tests;\n"}, {"src/tests.rs", "fn t() {}\n"}};
    // Counting starts at 1 because src/tests.rs is already one of the files named tests.rs; the
    // total is then exactly 8 or 9. With 9, the file beside src/lib.rs is still linked and
    // c1/tests.rs is not.
    for (int i = 1; i < files; ++i) rows.push_back({"c" + std::to_string(i) + "/tests.rs", "fn t() {}\n"});
    check(rows,
          {{"src/lib.rs", "src/tests.rs", 0.7},
           {"src/lib.rs", "c1/tests.rs", files == 8 ? std::optional<double>(0.7) : std::nullopt}},
          "a declared module shared by 9 files links only to the file it can name");
  }

  // The same 8 or 9 definitions of Thing serve two users: user.rs mentions the type in a signature
  // and loses its edge at 9, while impls.rs implements it and keeps 0.65 in both rounds.
  for (int files : {8, 9}) {
    std::vector<Row> rows = {{"user.rs", "fn f(t: Thing) {}\n"}};
    for (int i = 0; i < files; ++i) rows.push_back({"d" + std::to_string(i) + ".rs", "pub struct Thing;\n"});
    rows.push_back({"impls.rs", "impl Thing for X {}\n"});
    check(rows,
          {{"user.rs", "d0.rs", files == 8 ? std::optional<double>(0.65) : std::nullopt}, {"impls.rs", "d0.rs", 0.65}},
          "a type defined in 8 files links from references, in 9 only from implementations");
  }

  check({{"src/lib.rs", "// a large root\n", 1, 0, 100},
         {"src/lib.rs", "fn small() {}\n", 20, 0, 1},
         {"src/util.rs", "fn u() {}\n"},
         {"src/deep/x.rs", "fn x() {}\n"}},
        {{"src/lib.rs:1", "src/util.rs", 0.05},
         {"src/lib.rs:20", "src/util.rs", std::nullopt},
         {"src/lib.rs:1", "src/deep/x.rs", std::nullopt}},
        "same crate: the representative of lib.rs and files beside it");
}

TEST(EdgesRustBuild, AnExpiredRunKeepsOnlyImplementationAndReexportEdges) {
  const std::vector<Row> rows = {{"a.rs", "pub trait Show {}\npub struct Item;\n"},
                                 {"b.rs", "impl Show for X {}\npub use a::Item;\nfn f(i: Item) {}\n"},
                                 {"c.rs", "fn g(s: Show) {}\n"}};
  // The build is cut short at its first poll, so the test depends on which work comes before that
  // point: the edges from impl and pub use must already be there, and the type reference from c.rs
  // must not.
  const EdgeMap edges = semantic_test::build_stopping_at_poll(RustEdgeBuilder(), fragments(rows), 1);
  check(rows, {{"b.rs", "a.rs", 0.65}, {"c.rs", "a.rs", std::nullopt}}, "stopped at the first poll", &edges);
  // Two edges are the forward edge from b.rs to a.rs and its reverse; anything more would mean
  // that later work had run.
  EXPECT_EQ(edges.size(), 2u);
}

TEST(EdgesRustRelated, ModuleNamesTwoStepsOut) {
  semantic_test::Repo repo({
      {"src/parser.rs", "pub struct Token;\n"},
      {"src/lib.rs", "mod parser;\nmod lexer;\n"},
      {"src/parser/mod.rs", "// second parser\n"},
      {"src/uses.rs", "use crate::parser::Token;\n"},
      {"src/caps.rs", "mod Parser;\n"},
      {"src/lexer.rs", "// lexer\n"},
      {"src/chain.rs", "use crate::uses;\n"},
      {"src/far.rs", "use crate::chain;\n"},
      {"src/net.rs", "use crate::net::{http, tcp};\n"},
      {"src/http.rs", "// http\n"},
      {"README.md", "mod parser;\n"},
  });
  // The list holds src/uses.rs twice and the changed src/parser.rs itself; the result must name
  // the first once and leave out the second. Three more must stay out: caps.rs, since Parser
  // differs in case, README.md, since it is not Rust, and far.rs, since it is a third step away
  // through chain.rs.
  const std::vector<std::string> candidates = {"src/lib.rs", "src/parser/mod.rs", "src/uses.rs", "src/caps.rs",
                                               "src/lexer.rs", "src/chain.rs", "src/far.rs", "src/net.rs",
                                               "src/http.rs", "README.md", "src/parser.rs", "src/uses.rs"};
  const RustEdgeBuilder rust;
  // lib.rs declares parser, uses.rs names it; parser/mod.rs has the same
  // module name; second step: lib.rs's lexer, and chain.rs naming uses.
  EXPECT_EQ(semantic_test::related(rust, repo, {"src/parser.rs"}, candidates),
            (std::vector<std::string>{"src/chain.rs", "src/lexer.rs", "src/lib.rs", "src/parser/mod.rs",
                                      "src/uses.rs"}));
  // The text of README.md would declare parser, but a changed file that is not Rust contributes no
  // names, so nothing is related to it.
  EXPECT_TRUE(semantic_test::related(rust, repo, {"README.md"}, candidates).empty());
  // A changed file that is also a candidate wants what it declares and uses;
  // a use path ending in a brace group wants only its leading segments.
  EXPECT_EQ(semantic_test::related(rust, repo, {"src/net.rs"}, {"src/net.rs", "src/http.rs", "src/lib.rs"}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvel
