// Every language row over its real grammar: a small snippet per row yields the
// fragments its node kinds promise.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "languages/languages.h"
#include "languages/languages_internal.h"
#include "parsers/extract.h"
#include "parsers/grammars.h"

namespace quorvel {
namespace {

// Runs small snippets through the real grammars and compares the resulting fragments, as text,
// with exact expected lists. walk_row looks up the language row and its grammar by the same name,
// parses the snippet, lets walk_fragments fill a WalkContext, and renders what it finds there. The
// tests feed it RowCase tables: one covers the registered rows, one covers leading decorators and
// annotations, and one covers constructs whose grammar nodes need special handling. A setup
// failure comes back as a single marker string, so it shows up as an ordinary mismatch in the
// calling test.
std::vector<std::string> walk_row(std::string_view spec_name, const std::string& source) {
  const LanguageSpec* spec = language_spec_by_name(spec_name);
  const TSLanguage* grammar = grammar_for_name(spec_name);
  // The marker matches no expected list, so a missing row or grammar fails that case with a
  // readable message, and the loop goes on to the next language. It also keeps the dereference of
  // spec below from seeing null.
  if (!spec || !grammar) return {"<no row or grammar>"};
  std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
  // Tree-sitter refuses a grammar whose ABI version the linked library does not support, and a
  // parser without a language yields no tree. The result is therefore checked before parsing.
  if (!ts_parser_set_language(parser.get(), grammar)) return {"<grammar refused>"};
  // The null argument means there is no earlier tree to reuse, so this is a full parse. The length
  // is passed in bytes, so the parser does not depend on a terminating zero.
  std::unique_ptr<TSTree, void (*)(TSTree*)> tree(
      ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())),
      ts_tree_delete);
  WalkContext ctx(source, make_shared_text("f"), *spec);
  // The walk returns nothing here; its results are read from ctx.fragments. The tree has to stay
  // alive during the call because the root node points into it.
  walk_fragments(ctx, ts_tree_root_node(tree.get()), 0);
  std::vector<std::string> got;
  for (const Fragment& f : ctx.fragments) {
    got.push_back(std::string(fragment_kind_text(f.kind)) + " " + f.label.value_or("-") + " " +
                  std::to_string(f.start_line()) + "-" + std::to_string(f.end_line()));
  }
  return got;
}

// One snippet for one language row. The same row may appear in several cases, as ocaml_interface
// does.
struct RowCase {
  const char* row;
  const char* source;
  // The complete list in the order the walk emits it, so an extra, missing or reordered fragment
  // fails the case. In the cpp snippet, for example, the namespace and the bare member declaration
  // f must yield nothing.
  std::vector<std::string> expected;
};

// The check works in both directions: a case naming an unknown row fails through the marker
// string, and a registered row without a case fails in the last loop. Adding a language row
// therefore means adding a snippet here.
TEST(ExtractRows, EveryRowFragmentsASnippet) {
  const RowCase cases[] = {
      {"python", "class A:\n    def f(self):\n        pass\n", {"class A 1-1", "function f 2-3"}},
      {"javascript", "function f() {}\nclass A { m() {} }\n", {"function f 1-1", "class A 2-2", "function m 2-2"}},
      {"jsx", "const C = () => <div/>;\n", {"variable C 1-1"}},
      {"typescript", "interface I { a: number }\nenum E { A }\n", {"interface I 1-1", "enum E 2-2"}},
      {"tsx", "type P = { a: string };\nexport const C = (p: P) => <div/>;\n", {"type P 1-1", "variable C 2-2"}},
      {"go", "package p\nfunc F() {}\nvar x = 1\n", {"function F 2-2", "declaration - 3-3"}},
      {"rust", "fn f() {}\nenum E { A }\nstatic S: i32 = 1;\ntype T = u8;\n", {"function f 1-1", "enum E 2-2", "definition S 3-3", "definition T 4-4"}},
      {"java", "interface I {}\nenum E { A }\n", {"interface I 1-1", "enum E 2-2"}},
      {"c", "int f(void) { return 0; }\nenum e { A };\ntypedef int T;\n", {"function f 1-1", "enum e 2-2", "type T 3-3"}},
      {"cpp", "namespace n {\nclass A { void f(); };\nusing B = A;\n}\n", {"class A 2-2", "type B 3-3"}},
      // The "module" and "class" keyword tokens are no fragments, so the class
      // shrinks to its header.
      {"ruby", "module M\n  class A\n    def f; end\n    def self.g; end\n  end\nend\n", {"module M 1-6", "class A 2-2", "function f 3-3", "function g 4-4"}},
      {"c_sharp", "class A {\n  int P { get; set; }\n  void M() {}\n}\nrecord R(int X);\nstruct S {}\n", {"class A 1-1", "property P 2-2", "function M 3-3", "record R 5-5", "struct S 6-6"}},
      {"php", "<?php\nfunction f() {}\nclass A { function m() {} }\ntrait T {}\n", {"function f 2-2", "class A 3-3", "function m 3-3", "interface T 4-4"}},
      {"scala", "object O {\n  def f(): Int = 1\n}\ntrait T\n", {"class O 1-1", "function f 2-2", "interface T 4-4"}},
      {"swift", "protocol P { func f() }\nfunc g() {}\n", {"interface P 1-1", "function f 1-1", "function g 2-2"}},
      {"kotlin", "typealias T = Int\nobject O\n", {"type T 1-1", "class O 2-2"}},
      {"bash", "f() {\n  echo hi\n}\n", {"function f 1-3"}},
      {"css", "@import 'a.css';\n@keyframes k { from {} }\n", {"definition - 1-1", "definition - 2-2"}},
      {"haskell", "module M where\nf :: Int\nf = 1\nnewtype N = N Int\ndata D = D\n", {"declaration f 2-2", "enum N 4-4", "definition D 5-5"}},
      {"elixir", "defmodule M do\n  def f, do: 1\nend\n", {"definition - 1-3", "definition - 2-2"}},
      {"lua", "function f() end\nlocal g = function() end\n", {"function f 1-1", "function - 2-2"}},
      // The "function" keyword under the name field is no name.
      {"r", "f <- function(x) {\n  x\n}\n", {"function - 1-3"}},
      {"ocaml", "let f x = x\ntype t = int\nmodule M = struct end\n", {"definition - 1-1", "variable - 1-1", "type - 2-2", "module - 3-3"}},
      // Interfaces: specifications, with a grammar of their own.
      {"ocaml_interface", "val answer : int\n", {"definition - 1-1"}},
      {"ocaml_interface", "type t = private int\nexternal f : int -> int = \"f\"\nexception E of string\n", {"type - 1-1", "definition - 2-2", "definition - 3-3"}},
      {"ocaml_interface", "module M : sig\n  val x : int\nend\nmodule type S = sig\n  type t\nend\n", {"module - 1-3", "definition - 2-2", "module - 4-6", "type - 5-5"}},
      {"ocaml_interface", "(** Doc. *)\nval ( + ) : t -> t -> t\n[@@inline]\nclass c : object end\n", {"definition - 2-3"}},
      {"erlang", "-module(m).\nf() -> ok.\n", {"declaration m 1-1", "function f 2-2"}},
      {"julia", "function f(x)\n  x\nend\nstruct S end\nmodule M end\n", {"function f 1-3", "struct S 4-4", "module M 5-5"}},
      {"zig", "fn f() void {}\ntest \"t\" {}\nconst x = 1;\n", {"function f 1-1", "declaration - 2-2", "declaration - 3-3"}},
      {"clojure", "(defn f [] 1)\n", {"definition - 1-1"}},
      {"nix", "{ a = 1; inherit b; }\n", {"variable - 1-1", "declaration - 1-1"}},
      {"groovy", "class A {\n  def m() {}\n}\n", {"class A 1-1", "function m 2-2"}},
      {"objc", "@interface A : NSObject\n- (void)m;\n@end\n", {"class A 1-1", "function m 2-2"}},
      {"dart", "void f() {}\nenum E { a }\nmixin M {}\n", {"function f 1-1", "enum E 2-2", "interface M 3-3"}},
      {"graphql", "type Q { a: Int }\nenum E { A }\nscalar S\n", {"type - 1-1", "enum - 2-2", "type - 3-3"}},
      {"prisma", "model User {\n  id Int @id\n}\nenum Role { A }\n", {"record - 1-3", "enum - 4-4"}},
      {"svelte", "<script>\nlet x = 1;\n</script>\n<div>hi</div>\n", {"definition - 1-3", "definition - 4-4"}},
      {"hcl", "resource \"a\" \"b\" {\n  x = 1\n}\n", {"definition - 1-3"}},
      {"html", "<div>\n<p>x</p>\n</div>\n", {"definition - 1-3", "definition - 2-2"}},
      {"json", "{\"a\": 1}\n", {"definition - 1-1"}},
      {"yaml", "a: 1\nb:\n  c: 2\n", {"definition - 1-1", "definition - 2-4", "definition - 3-3"}},
      {"cmake", "function(f)\nendfunction()\nmacro(m)\nendmacro()\n", {"function - 1-2", "function - 3-4"}},
      {"make", "all: x\n\techo hi\n", {"definition - 1-3"}},
  };
  // Holding views is enough because the row names are string literals, which outlive the set.
  // Repeated rows collapse into one entry.
  std::set<std::string_view> covered;
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining languages run after a mismatch, and the
    // streamed row name tells which one failed.
    EXPECT_EQ(walk_row(c.row, c.source), c.expected) << c.row;
    covered.insert(c.row);
  }
  for (const LanguageSpec& row : language_specs()) EXPECT_TRUE(covered.contains(row.name)) << row.name;
}

// A definition's fragment starts at the decorators, annotations or attributes
// written on the lines before it, also when they take arguments over several
// lines: through the export statement that holds a TypeScript or JavaScript
// class with its decorators (and the export line of a later declarator),
// through Python's decorated definition, and where the grammar puts them
// inside the declaration itself.
TEST(ExtractRows, DecoratorsAndAnnotationsOpenTheFragment) {
  const RowCase cases[] = {
      {"typescript",
       "@Component({\n  selector: 'app-root',\n  template: '<p></p>',\n})\nexport class AppComponent {\n"
       "  render() {}\n}\n",
       {"class AppComponent 1-5", "function render 6-6"}},
      {"typescript", "@Injectable()\nexport class Store {}\n@Injectable()\nclass Cache {}\n",
       {"class Store 1-2", "class Cache 3-4"}},
      {"tsx", "@observer\nexport class View {\n  render() { return <div/>; }\n}\n",
       {"class View 1-2", "function render 3-3"}},
      {"javascript", "@register(\n  'x'\n)\nexport class Widget {\n  draw() {}\n}\n",
       {"class Widget 1-4", "function draw 5-5"}},
      {"javascript", "export const limit = 1,\n  twice = (x) => 2 * x;\n", {"variable limit 1-1", "variable twice 1-2"}},
      {"python", "@app.route(\n    '/x',\n    methods=['GET'],\n)\ndef index():\n    return 1\n",
       {"function index 1-6"}},
      {"java",
       "@Service\n@Transactional(\n    readOnly = true)\npublic class Users {\n  @Override\n"
       "  public String toString() { return \"\"; }\n}\n",
       {"class Users 1-4", "function toString 5-6"}},
      {"kotlin", "@Serializable\ndata class User(val id: Int)\n", {"class User 1-2"}},
      {"c_sharp", "[Serializable]\npublic class User {\n  [Obsolete(\"x\")]\n  public void Save() {}\n}\n",
       {"class User 1-2", "function Save 3-4"}},
  };
  // The source is printed too, because several cases share a row and the row name alone would not
  // identify the failing one.
  for (const auto& c : cases) EXPECT_EQ(walk_row(c.row, c.source), c.expected) << c.row << ": " << c.source;
}

// Kinds that the pinned grammars name or build differently from the table:
// each still becomes its fragment, labelled with its declared name.
TEST(ExtractRows, KindsTheGrammarsNameDifferently) {
  const RowCase cases[] = {
      {"dart",
       "class Foo extends Bar {\n"
       "  int x = 1;\n"
       "  void m(int a) {\n"
       "    print(a);\n"
       "  }\n"
       "}\n"
       "abstract class Baz {\n"
       "  void n();\n"
       "}\n"
       "class Empty {}\n",
       {"class Foo 1-2", "function m 3-3", "class Baz 7-7", "function n 8-8", "class Empty 10-10"}},
      {"julia",
       "f(x) = x + 1\n"
       "g(x::Int)::Int = x\n"
       "h(x::T) where {T} = x\n"
       "Base.show(io::IO, s::S) = print(io, \"S\")\n"
       "function k(a)\n"
       "  a\n"
       "end\n"
       "y = 3\n"
       "x[1] = 2\n"
       "function Base.size(v::V)::Int where V\n"
       "end\n"
       "macro m(e)\n"
       "  e\n"
       "end\n"
       "abstract type A <: B end\n"
       "struct P{T} <: A\n"
       "  x::T\n"
       "end\n",
       {"function f 1-1", "function g 2-2", "function h 3-3", "function Base.show 4-4", "function k 5-7",
        "function Base.size 10-11", "function m 12-14", "module A 15-15", "struct P 16-18"}},
      {"objc",
       "@interface Foo : NSObject\n"
       "- (void)bar;\n"
       "@end\n"
       "@interface NSString (Additions)\n"
       "- (void)baz:(int)a with:(int)b;\n"
       "@end\n"
       "@implementation NSString (Additions)\n"
       "- (void)baz:(int)a with:(int)b {\n"
       "  return;\n"
       "}\n"
       "@end\n"
       "@protocol P\n"
       "@end\n",
       {"class Foo 1-1", "function bar 2-2", "class NSString 4-4", "function baz 5-5", "class NSString 7-7",
        "function baz 8-10", "interface P 12-13"}},
      {"erlang",
       "-module(m).\n"
       "-export([f/1]).\n"
       "-record(r, {a}).\n"
       "-type t() :: integer().\n"
       "-spec f(t()) -> t().\n"
       "f(X) ->\n"
       "    X.\n"
       "-callback c() -> ok.\n"
       "-custom(attr).\n"
       "-define(M, 1).\n",
       {"declaration m 1-1", "declaration - 2-2", "declaration r 3-3", "declaration t 4-4", "declaration f 5-5",
        "function f 6-7", "declaration c 8-8", "declaration custom 9-9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_row(c.row, c.source), c.expected) << c.row;
}

}  // namespace
}  // namespace quorvel
