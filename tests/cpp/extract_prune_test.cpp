// The fragment walk passes over subtrees that cannot hold a fragment node.
// The types that may hold one come from each grammar's node type table by a
// fixed point; the walk with and without passing over must give the same
// fragments and look at the same nodes, on real files of every language the
// engine parses, on hand-written samples that hide definitions inside
// expressions, and on broken copies of both (error recovery can put any node
// anywhere). The tables themselves are checked against the trees.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <sstream>
#include <string>
#include <vector>

#include "languages/languages.h"
#include "languages/languages_internal.h"
#include "parsers/extract.h"
#include "parsers/extract_internal.h"
#include "parsers/grammars.h"
#include "parsers/ts_walk.h"
#include "parsers/walk_prune.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// ---- The fixed point on made-up tables ----

// A graph from rows (name, child names) and the floating names.
using Rows = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Owns the strings and child lists from which the graph is filled. The graph is built once both
// are complete, and copying is deleted, so what it refers to stays in place for as long as the
// object lives.
struct MadeGraph {
  MadeGraph(const Rows& rows, const std::vector<std::string>& floating = {},
            const std::vector<std::string>& unknown = {}) {
    std::map<std::string, uint16_t> index;
    for (const auto& row : rows) {
      // The size is taken before the insertion, so the first row gets 0 and the next 1. Row names
      // must be distinct: with rows a, a, b the second a is ignored here but still appended to
      // names, so b would get index 1 while its name stands at 2.
      index.emplace(row.first, static_cast<uint16_t>(index.size()));
      names.push_back(row.first);
    }
    // A second pass, because a row may name a child whose own row comes later, as "module" does
    // with "_statement". A child without a row makes at() throw, so a misspelt table stops the
    // test.
    for (const auto& row : rows) {
      auto& kids = storage.emplace_back();
      for (const std::string& kid : row.second) kids.push_back(index.at(kid));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      graph.names.push_back(names[i]);
      graph.children.emplace_back(storage[i]);
    }
    // Floating and unknown types need rows of their own too, since they are looked up in the same
    // index.
    for (const std::string& name : floating) graph.floating.push_back(index.at(name));
    for (const std::string& name : unknown) graph.unknown.push_back(index.at(name));
  }
  MadeGraph(const MadeGraph&) = delete;
  std::deque<std::string> names;
  std::deque<std::vector<uint16_t>> storage;
  NodeTypeGraph graph;
};

// One flag per type, in the order of graph.names, which is the order the fixed point expects. A
// name that the graph lacks sets no flag and raises no error, so a typing slip in a test shows
// only as a missing holder.
std::vector<bool> candidates_of(const NodeTypeGraph& graph, const std::set<std::string>& names) {
  std::vector<bool> out;
  for (std::string_view name : graph.names) out.push_back(names.contains(std::string(name)));
  return out;
}

// Turns the flags back into names so that a failure prints readable types. Position i in holds is
// type i of the graph, so holds must not be longer than graph.names.
std::set<std::string> holders(const NodeTypeGraph& graph, const std::vector<bool>& holds) {
  std::set<std::string> out;
  for (size_t i = 0; i < holds.size(); ++i) {
    if (holds[i]) out.emplace(graph.names[i]);
  }
  return out;
}

TEST(WalkPrune, FixedPointFollowsSupertypesAndSeveralLevels) {
  // module holds statements; _statement is a supertype of expression_statement
  // and function_definition; a lambda inside a call inside an
  // expression_statement holds a block that may hold a function again.
  MadeGraph m({
      {"module", {"_statement"}},
      {"_statement", {"expression_statement", "function_definition", "class_definition"}},
      {"expression_statement", {"call", "identifier"}},
      {"call", {"identifier", "argument_list"}},
      {"argument_list", {"identifier", "string"}},
      {"function_definition", {"identifier", "block"}},
      {"class_definition", {"identifier", "block"}},
      {"block", {"_statement"}},
      {"identifier", {}},
      {"string", {"escape"}},
      {"escape", {}},
      {"comment", {}},
  }, {"comment"});
  // The result marks types that may hold a candidate below them, not the candidates themselves.
  // function_definition is in it because its block leads through _statement back to
  // function_definition. expression_statement, call and argument_list stay out, as they reach
  // nothing but identifiers, strings and escapes.
  auto holds = types_that_may_hold(m.graph, candidates_of(m.graph, {"function_definition"}));
  ASSERT_TRUE(holds.has_value());
  EXPECT_EQ(holders(m.graph, *holds),
            (std::set<std::string>{"module", "_statement", "function_definition", "class_definition", "block"}));

  // Two levels further down through a supertype: a string may hold an
  // escape, and the escape becomes a candidate.
  holds = types_that_may_hold(m.graph, candidates_of(m.graph, {"escape"}));
  // The mark climbs from string to argument_list, call, expression_statement and _statement, then
  // to module and block, and from block to the two definitions. escape is absent because a
  // candidate without children holds nothing.
  ASSERT_TRUE(holds.has_value());
  EXPECT_EQ(holders(m.graph, *holds),
            (std::set<std::string>{"module", "_statement", "expression_statement", "call", "argument_list", "string",
                                   "function_definition", "class_definition", "block"}));
}

TEST(WalkPrune, FloatingTypesThatAreOrHoldCandidatesTurnPruningOff) {
  const Rows rows = {
      {"program", {"statement"}},
      {"statement", {"expression"}},
      {"expression", {}},
      {"heredoc", {"statement"}},  // an extra that holds statements
      {"comment", {}},
  };
  // A floating comment that is no candidate changes nothing.
  MadeGraph quiet(rows, {"comment"});
  // statement is the candidate but not a holder, since its one child is expression. program and
  // heredoc list it directly.
  auto holds = types_that_may_hold(quiet.graph, candidates_of(quiet.graph, {"statement"}));
  ASSERT_TRUE(holds.has_value());
  EXPECT_EQ(holders(quiet.graph, *holds), (std::set<std::string>{"program", "heredoc"}));
  // A floating candidate, or a floating type that holds one, may sit below
  // any node.
  MadeGraph orphan(rows, {"comment"});
  // No value is a different answer from an empty set of holders: it says that no subtree can be
  // ruled out. Here the candidate is itself floating, so even a type with an empty child list
  // could contain it.
  EXPECT_FALSE(types_that_may_hold(orphan.graph, candidates_of(orphan.graph, {"comment"})).has_value());
  MadeGraph extra(rows, {"heredoc", "comment"});
  // comment is harmless here, but heredoc floats and lists statement, so a statement may turn up
  // under any node by way of a heredoc.
  EXPECT_FALSE(types_that_may_hold(extra.graph, candidates_of(extra.graph, {"statement"})).has_value());
  // A type whose children are unknown may hold one, and so its parents.
  MadeGraph opaque({{"program", {"statement"}}, {"statement", {"pattern", "expression"}}, {"pattern", {}},
                    {"expression", {}}},
                   {}, {"pattern"});
  // There is no candidate, yet pattern counts as a holder because its children are unknown, and
  // the mark passes on to statement and program. expression has a known, empty child list and
  // stays unmarked.
  holds = types_that_may_hold(opaque.graph, candidates_of(opaque.graph, {}));
  ASSERT_TRUE(holds.has_value());
  EXPECT_EQ(holders(opaque.graph, *holds), (std::set<std::string>{"program", "statement", "pattern"}));
  // No candidate at all: nothing holds one.
  holds = types_that_may_hold(quiet.graph, candidates_of(quiet.graph, {}));
  // A value must be present here: an empty result permits passing over every type, whereas a
  // missing one permits none.
  ASSERT_TRUE(holds.has_value());
  EXPECT_TRUE(holders(quiet.graph, *holds).empty());
}

TEST(WalkPrune, CyclesEndAndEveryGrammarHasATable) {
  // a and b list each other, so a search that follows children without remembering where it has
  // been would not end. d lists itself and nothing else: a self-reference alone must not mark it,
  // while b is marked through c and a through b.
  MadeGraph m({{"a", {"b"}}, {"b", {"a", "c"}}, {"c", {}}, {"d", {"d"}}});
  auto holds = types_that_may_hold(m.graph, candidates_of(m.graph, {"c"}));
  ASSERT_TRUE(holds.has_value());
  EXPECT_EQ(holders(m.graph, *holds), (std::set<std::string>{"a", "b"}));
  // Every compiled grammar ships node-types.json (jsx is the javascript grammar).
  for (const LanguageSpec& spec : language_specs()) {
    if (spec.name == "jsx") continue;
    EXPECT_NE(node_type_graph(spec.name), nullptr) << spec.name;
  }
  // An unknown name gives a null pointer and not a failure; view_of relies on this to return
  // early.
  EXPECT_EQ(node_type_graph("no-such-grammar"), nullptr);
}

// ---- Samples ----

struct Sample {
  // The key for grammar_for_name and language_spec_by_name, and for the totals per language in the
  // tests below.
  std::string row;
  // For failure messages: a path or "hand-written go", with a suffix such as " (broken 2)" for a
  // damaged copy.
  std::string name;
  std::string text;
};

// Hand-written samples of every row: definitions in the usual places and
// inside expressions, blocks, lambdas, strings and macros, where a walk that
// passes over too much would lose them.
const std::vector<std::pair<std::string, std::string>>& hand_samples() {
  // Built on the first call and then shared by reference. The comparison test requires a sample,
  // and at least one tree with errors, for every entry of language_specs(), so a new language
  // needs a text here unless real_samples supplies files for it.
  static const std::vector<std::pair<std::string, std::string>> samples = {
      {"python", R"(import os
@decorator(lambda: 1)
class A(Base, metaclass=M):
    """Doc."""
    x = [i for i in range(3) if (lambda y: y)(i)]
    @property
    def f(self, a=lambda: None, *args, **kw) -> "A":
        def inner():
            class Local: pass
            return Local
        async def g(): await inner()
        return f"{self.x!r:>{10}}"
    if True:
        def cond(self): ...
    try:
        def guarded(): pass
    except (A, B) as e:
        raise
    with open(p) as fh, ctx():
        class InWith: pass
match command.split():
    case [action, *rest] if rest:
        def in_case(): pass
    case {"k": v}:
        pass
x = 1 if y else (z := 2)
print(*[a for a in b], sep="")
)"},
      {"javascript", R"(import x, { y as z } from "m";
export default class A extends B {
  static #p = 1;
  m(a = () => 1, ...r) { return super.m(a); }
  get g() { return function inner() { class C {} return C; }; }
}
const f = async function* gen() { yield* other(); };
const o = { k: () => 1, "s": function () {}, [c]: class {}, m() {}, ...spread };
call(function named() { const v = x => x; }, (a, b) => { let w = 1; });
label: for (const [a, { b }] of list) { if (a) { function decl() {} } }
const t = tag`x ${() => 1} y`;
new (class Anon {})();
)"},
      {"jsx", R"(const C = (props) => <div onClick={() => go()}>{items.map(i => <Item key={i} render={function r() { return 1; }} />)}</div>;
function Page() { return <><C /></>; }
export const D = memo(function Inner() { return null; });
)"},
      {"typescript", R"(import type { T } from "./t";
export interface I<T extends object = {}> { m(a: T): void; f: (x: number) => string; }
export type U = { a: string } | ((x: number) => void);
enum E { A = 1, B = A << 1 }
declare module "m" { export function f(): void; }
namespace N { export class C<T> implements I<T> { constructor(private x: T) {} m(a: T) { const g = <U,>(u: U) => u; } } }
abstract class Abs { abstract m(): void; protected static s = () => 1; }
const v = <T,>(x: T): T => x;
function over(a: string): void;
function over(a: any) { return (function () { enum Inner { X } })(); }
let x = y as unknown as (new () => object);
)"},
      {"tsx", R"(type P = { a: string; render?: () => JSX.Element };
export const C = <T,>(p: P & { t: T }) => <div render={() => { function nested() {} return null; }}>{p.a}</div>;
export default function Page(): JSX.Element { class Local {} return <C<number> a="x" t={1} />; }
interface Props { f(): void }
)"},
      {"go", R"(package p
import ("fmt"; m "math")
type T struct { A int `json:"a"`; F func() int }
type I interface { M() error }
const ( A = iota; B )
var x, y = 1, func() int { var inner = 2; return inner }()
func (t *T) M() error { f := func() { type Local int; const c = 1 }; f(); return nil }
func G[K comparable, V any](m map[K]V) (r []V) { for _, v := range m { r = append(r, v) }; go func() {}(); defer fmt.Println(m.Sqrt(2)); return }
)"},
      {"rust", R"(use std::fmt;
#[derive(Debug)]
pub struct S<T> { a: T }
enum E { A(i32), B { x: u8 } }
impl<T: fmt::Debug> fmt::Display for S<T> {
    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result { fn helper() {} write!(f, "{:?}", self.a) }
}
trait Tr { type Out; fn m(&self) -> Self::Out; const C: usize = 1; }
mod m { pub static X: i32 = 1; macro_rules! mac { ($e:expr) => { fn generated() {} }; } }
fn f() { let c = |x| { struct InClosure; x }; const K: u8 = 2; impl S<u8> { fn g() {} } }
type Alias = Box<dyn Fn(i32) -> i32>;
const ARR: [u8; { fn in_const() {} 1 }] = [0];
)"},
      {"java", R"(package p;
import java.util.*;
@Ann(x = 1)
public class A<T> extends B implements I {
  private int f = new Object() { int g() { return 1; } }.g();
  public A() { super(); }
  <U> U m(U u) { Runnable r = () -> { class Local {} }; return u; }
  enum E { X { void m() {} }, Y; E() {} }
  interface Inner { default void d() {} }
  record R(int a) { R { } }
  static { new Thread(new Runnable() { public void run() {} }).start(); }
}
)"},
      {"c", R"(#include <stdio.h>
#define MAX(a, b) ((a) > (b) ? (a) : (b))
typedef struct node { struct node *next; int (*fn)(int); } node_t;
enum color { RED, GREEN = 2 };
static int (*table[3])(void);
int f(int a, char **argv) { struct local { int x; } l = {0}; enum { K } k; return MAX(a, l.x); }
#ifdef X
void g(void) {}
#else
void h(void) { int i; for (i = 0; i < 3; i++) { typedef int inner_t; } }
#endif
union u { int a; float b; };
)"},
      {"cpp", R"(#include <vector>
namespace n { inline namespace v1 {
template <typename T> class A : public B<T> {
 public:
  A() = default;
  ~A() override {}
  auto m() -> int { auto l = [this](int x) { struct InLambda { int y; }; return x; }; return l(1); }
  using Base = B<T>;
  friend bool operator==(const A&, const A&) = default;
 private:
  enum class E : int { X };
  static constexpr int k = sizeof(struct { int z; });
};
}
template <> struct A<int> { void s(); };
void A<int>::s() { class Local {}; }
using V = std::vector<int>;
extern "C" { int c_func(void); }
}
)"},
      {"ruby", R"(module M
  class A < B
    attr_reader :x
    def initialize(x) = @x = x
    def self.build(&blk) = new(blk.call)
    class << self
      def meta; end
    end
    define_method(:dyn) { |a| def in_block; end }
    X = Class.new do
      def anon; end
    end
  end
  s = <<~EOS
    text #{def in_heredoc; end}
  EOS
  [1].each { |i| class Inside; end }
  x = [foo(<<~EOS), 1]
    #{def in_array_heredoc; end}
  EOS
end
)"},
      {"c_sharp", R"(using System;
namespace N {
  [Attr] public partial class A<T> : B where T : class {
    public int P { get => f; set { f = value; } }
    public A() : base() { }
    public void M() { Func<int> l = () => { int Local() => 1; return Local(); }; }
    struct S { int x; }
    enum E { X = 1 }
    interface I { void J(); }
    record R(int X);
    event EventHandler Ev;
  }
  public record struct RS(int Y);
}
)"},
      {"php", R"(<?php
namespace App;
use Foo\Bar;
interface I { public function m(): void; }
trait T { function t() {} }
enum Suit: string { case H = 'h'; public function label(): string { return 'x'; } }
abstract class A extends B implements I {
  use T;
  public function __construct(private int $x = 1) {}
  public function m(): void { $f = function () { return new class { function inner() {} }; }; $g = fn($a) => $a; }
}
function top() { function nested() {} }
?>
<p><?= $x ?></p>
)"},
      {"scala", R"(package p
import scala.util._
object O extends App {
  def f(x: Int): Int = { def inner(y: Int) = y; inner(x) }
  val g = (x: Int) => { class InLambda; x }
}
trait T[A] { def m(a: A): Unit; type Out }
case class C(a: Int) extends T[Int] { def m(a: Int): Unit = () }
abstract class Abs { def abs: Int }
enum Color { case Red, Green }
)"},
      {"swift", R"(import Foundation
protocol P { func f() -> Int; var v: Int { get } }
class A: NSObject, P {
  var v: Int { return 1 }
  func f() -> Int { let c = { (x: Int) -> Int in func inner() {}; return x }; return c(1) }
  init(x: Int) { super.init() }
  struct S { func s() {} }
  enum E { case a; func e() {} }
}
extension A { func ext() {} }
func top<T: P>(_ t: T) -> T { class Local {}; return t }
)"},
      {"kotlin", R"(package p
import kotlin.math.*
typealias T = Int
interface I { fun m(): Int }
class A(val x: Int) : I {
  constructor() : this(1)
  override fun m(): Int { fun local() = 1; val l = { y: Int -> object : I { override fun m() = y } }; return local() }
  val p: Int
    get() = 1
  companion object { fun create() = A() }
  enum class E { X, Y }
}
object O { val v = 1 }
fun top() = listOf(1).map { class InLambda; it }
)"},
      {"bash", R"(#!/bin/bash
f() { echo "$1"; g() { local x=$(h() { :; }; h); }; }
function k { cat <<EOF
$(m() { :; })
EOF
}
if true; then n() { :; }; fi
arr=( $(p() { :; }; p) )
)"},
      {"css", R"(@import url("a.css");
@media screen and (min-width: 10px) { .a { color: red; } @media print { b { x: y; } } }
@keyframes k { from { top: 0 } to { top: 1px } }
.b:hover > .c::after { content: "}"; background: url(x.png) }
@supports (display: grid) { .d { display: grid } }
)"},
      {"haskell", R"(module M (f, T(..)) where
import Data.List
class C a where
  m :: a -> Int
instance C Int where
  m x = let g y = y in g x
newtype N = N Int
data D = D { fld :: Int } deriving Show
type Syn = Int
f :: Int -> Int
f x = case x of
  0 -> let h = 1 in h
  _ -> x where w = 2
)"},
      {"elixir", R"(defmodule M do
  @moduledoc "doc"
  def f(x), do: x
  defp g(x) do
    fun = fn y -> defmodule Inner do def i, do: 1 end end
    Enum.map([1], &(&1 + x))
  end
  defmacro mac(a), do: quote(do: unquote(a))
end
)"},
      {"lua", R"(local M = {}
function M.f(a) local function inner() return function() end end return inner end
function M:m() end
local t = { k = function() local function deep() end end }
for i = 1, 3 do function in_loop() end end
return M
)"},
      {"r", R"(f <- function(x, y = function() 1) {
  g <- function(z) z
  lapply(1:3, function(i) { h <- function() i; h() })
}
if (TRUE) k <- function() NULL
)"},
      {"ocaml", R"(module M = struct
  type t = A | B of int
  let f x = let g y = y in g x
  module type S = sig val v : int end
end
let () = List.iter (fun x -> let inner = x in ignore inner) [1]
type r = { a : int }
external e : int -> int = "c_e"
let[@inline] h x = x
let typed (x : int [@attr let in_type_attribute = 1]) = x
type u = (int [@attr let in_alias_attribute = 2]) list
)"},
      {"ocaml_interface", R"((** An interface. *)
type t = A | B of int
val f : int -> (int -> int) -> t
external e : int -> int = "c_e"
exception E of string
module M : sig
  type u = { a : int }
  val v : u [@@deprecated "x"]
  module type S = sig val w : int end
end
module type T = sig
  include module type of M
  val g : ?x:int -> unit -> unit
end
)"},
      {"erlang", R"(-module(m).
-export([f/1]).
-record(r, {a, b}).
-type t() :: integer().
-spec f(integer()) -> integer().
f(X) -> G = fun(Y) -> Y end, G(X).
g(X) when X > 0 -> [Y || Y <- lists:seq(1, X)];
g(_) -> ok.
)"},
      {"julia", R"(module M
struct S; a::Int; end
abstract type A end
function f(x)
  g(y) = y
  map(z -> begin h(w) = w; h(z) end, [x])
end
macro m(ex) esc(ex) end
short(x) = x + 1
end
)"},
      {"zig", R"(const std = @import("std");
const S = struct { a: i32, fn m(self: S) i32 { return self.a; } };
const E = enum { a, b };
const U = union(enum) { x: i32 };
fn f() void { const inner = struct { fn g() void {} }; _ = inner; }
test "t" { try std.testing.expect(true); }
pub fn main() !void { var x: i32 = 1; _ = &x; }
)"},
      {"clojure", R"((ns m (:require [clojure.string :as s]))
(defn f [x] (let [g (fn [y] (defn inner [] y))] (g x)))
(def m {:k (fn [] 1) :v [1 2 #(inc %)]})
(defmacro mac [& body] `(do ~@body))
)"},
      {"nix", R"({ pkgs ? import <nixpkgs> {} }:
let inherit (pkgs) lib; f = x: { a = x; inherit x; }; in
{ b = f 1; c = rec { d = 1; e = d; }; g = builtins.map (y: { h = y; }) [1]; }
)"},
      {"groovy", R"(package p
class A {
  def m(x) { def c = { y -> y }; c(x) }
  static void s() {}
  A() {}
}
interface I { void j() }
def top() { [1].each { class InClosure {} } }
def cl = { a -> a }
)"},
      {"objc", R"(#import <Foundation/Foundation.h>
@protocol P <NSObject>
- (void)p;
@end
@interface A : NSObject <P>
@property int x;
- (void)m:(int)a;
+ (id)make;
@end
@interface A (Cat)
- (void)c;
@end
@implementation A
- (void)m:(int)a { void (^b)(void) = ^{ }; b(); }
+ (id)make { return [[A alloc] init]; }
@end
@implementation A (Cat)
- (void)c {}
@end
)"},
      {"dart", R"(import 'dart:core';
abstract class A<T> extends B with M implements I {
  final int x;
  A(this.x);
  void m() { int local() => 1; var f = (y) { void deep() {} }; }
  T get g => throw 1;
}
mixin M on B { void mm() {} }
extension E on int { int twice() => this * 2; }
enum Color { red, green; void c() {} }
void top() {}
)"},
      {"graphql", R"(type Query { a(arg: Int = 1): [String!]! @deprecated }
interface Node { id: ID! }
enum E { A B }
input In { x: Int }
union U = A | B
scalar Date
extend type Query { b: Int }
query Q($v: Int) { a(arg: $v) { ... on Node { id } } }
)"},
      {"prisma", R"(datasource db { provider = "postgresql" url = env("DATABASE_URL") }
generator client { provider = "prisma-client-js" }
model User { id Int @id @default(autoincrement()) posts Post[] @@index([id]) }
enum Role { USER ADMIN }
type Address { street String }
)"},
      {"svelte", R"(<script lang="ts">
  export let name: string;
  function greet() { return `hi ${name}`; }
</script>
<style>.a { color: red; }</style>
{#if name}
  <div on:click={() => greet()}><span>{name}</span></div>
{:else}
  <p>none</p>
{/if}
{#each items as item}<li>{item}</li>{/each}
)"},
      {"hcl", R"(terraform { required_version = ">= 1.0" }
resource "aws_instance" "web" {
  ami = "ami-1"
  tags = { Name = "web-${var.env}" }
  dynamic "ebs" { for_each = var.disks content { size = ebs.value } }
  lifecycle { create_before_destroy = true }
}
variable "env" { default = [for x in ["a"] : upper(x)] }
)"},
      {"html", R"(<!DOCTYPE html>
<html><head><title>t</title>
<script type="module">function f() { class C {} }</script>
<style>.a { color: red }</style>
<script type="text/template"><div></div></script>
</head>
<body><div class="a"><p>x<br><img src="y"></p><!-- c --></div></body></html>
)"},
      {"json", R"({"a": 1, "b": [true, null, {"c": {"d": "e"}}], "f": {"g": [1, 2, {"h": []}]}}
)"},
      {"yaml", R"(a: 1
b:
  - c: d
    e: [1, {f: g}]
  - |
    text
h: &anchor
  i: *anchor
"j": {k: l}
---
m: n
)"},
      {"cmake", R"(cmake_minimum_required(VERSION 3.20)
function(f a)
  if(a)
    foreach(x IN LISTS a)
      macro(inner) endmacro()
    endforeach()
  elseif(b)
  endif()
endfunction()
macro(m) message("${ARGN}") endmacro()
)"},
      {"make", R"(.PHONY: all
CC ?= gcc
all: a.o b.o
	$(CC) -o $@ $^
%.o: %.c
	$(CC) -c $< -o $@
define RECIPE
x: y
endef
ifeq ($(OS),Linux)
linux: ; echo linux
endif
)"},
  };
  return samples;
}

// Binary mode keeps line endings as they are, so the parser gets the bytes of the file. A file
// that cannot be opened reads as empty text and raises no error here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Real files of the build's own tree and its grammar packages, in path
// order: (row, folder under the source tree, extensions, at most).
struct FileSource {
  // Several sources may share a row, as the two for python and the two for cpp do; their files
  // simply add up.
  const char* row;
  const char* folder;
  // Written with the leading dot and compared exactly, case included, with what path::extension
  // returns.
  std::vector<std::string> extensions;
  // Must be above zero, because the sampling step is found by dividing by it.
  size_t at_most;
};

std::vector<Sample> real_samples() {
  const std::vector<FileSource> sources = {
      {"python", "tests/python", {".py"}, 40},
      {"python", "bench", {".py"}, 10},
      {"javascript", "node_modules", {".js", ".cjs"}, 60},
      {"typescript", "node_modules", {".ts"}, 30},
      {"c", "node_modules", {".c"}, 25},
      {"cpp", "src", {".cpp", ".h"}, 60},
      {"cpp", "tests/cpp", {".cpp", ".h"}, 15},
      {"rust", "grammars/vendor", {".rs"}, 25},
      {"go", "node_modules", {".go"}, 10},
      {"swift", "node_modules", {".swift"}, 10},
      {"json", "node_modules", {".json"}, 40},
      {"cmake", "cmake", {".cmake"}, 20},
      {"nix", "node_modules", {".nix"}, 10},
      {"prisma", "node_modules", {".prisma"}, 10},
  };
  std::vector<Sample> out;
  for (const FileSource& source : sources) {
    std::vector<fs::path> paths;
    std::error_code ec;
    const fs::path root = fs::path(QUORVEL_SOURCE_DIR) / source.folder;
    // Linked folders are entered, so packages that are symlinks in node_modules are read too. With
    // the error code nothing is thrown: a missing folder or a failed step ends the loop, and the
    // files found so far are kept.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      // Grammar tables are generated data, large and alike.
      if (name == "parser.c" || name == "node-types.json" || name == "grammar.json") continue;
      if (std::find(source.extensions.begin(), source.extensions.end(), p.extension().string()) ==
          source.extensions.end())
        continue;
      // Keeps the run short, as each file is parsed and walked several times over. If the size
      // cannot be read, file_size returns the largest value of its type, so the file is skipped by
      // this same test.
      if (it->file_size(ec) > 200'000) continue;
      paths.push_back(p);
    }
    // Directory iteration has no fixed order. Sorting first makes the choice below the same on
    // each run over the same tree.
    std::sort(paths.begin(), paths.end());
    // Spread over the folder rather than the first few subfolders.
    const size_t step = std::max<size_t>(1, paths.size() / source.at_most);
    size_t taken = 0;
    // With 130 paths and a limit of 60 the step is 130 / 60 = 2, so indices 0, 2, up to 118 are
    // taken. With 35 paths the division gives 0, the step is raised to 1, and all 35 are taken.
    // Files are read at this point, after the choice, so the others are not loaded.
    for (size_t i = 0; i < paths.size() && taken < source.at_most; i += step, ++taken) {
      out.push_back({source.row, paths[i].string(), read_file(paths[i])});
    }
    // A source without files fails the test; otherwise a moved folder or an absent node_modules
    // would quietly shrink the comparison.
    EXPECT_GT(taken, 0u) << "no " << source.row << " files under " << root;
  }
  return out;
}

// Broken copies: cut in the middle of a line, one line dropped, stray
// punctuation inserted.
std::vector<std::string> broken_copies(const std::string& text) {
  std::vector<std::string> out;
  // Texts this short, empty files among them, get no broken copies.
  if (text.size() < 8) return out;
  // Keeps the first two thirds, so 90 bytes become 60. The positions in this function are byte
  // offsets, so a cut may also split a multi-byte character, which the parser has to survive.
  out.push_back(text.substr(0, text.size() * 2 / 3));
  // Searches from a third of the way in. In "a\nbb\ncc\ndd" (10 bytes) the search starts at 3 and
  // finds a = 4, then b = 7; joining the text before a to the text from b on drops "cc" and keeps
  // one line break. Without a second line break after that point this copy is left out, so a text
  // may get two copies instead of three.
  const size_t a = text.find('\n', text.size() / 3);
  if (a != std::string::npos) {
    const size_t b = text.find('\n', a + 1);
    if (b != std::string::npos) out.push_back(text.substr(0, a) + text.substr(b));
  }
  std::string stray = text;
  // Closers without openers, then a quote and a bracket left open, so that the damage can reach
  // well past the point of insertion.
  stray.insert(text.size() / 2, ")}]@\"(");
  out.push_back(stray);
  return out;
}

// Gives the intact samples first, then the damaged copies of each. Each call reads the files
// again, and both tests that need samples call it once.
std::vector<Sample> all_samples() {
  std::vector<Sample> base = real_samples();
  for (const auto& [row, text] : hand_samples()) base.push_back({row, "hand-written " + row, text});
  // A copy, because the loop below appends to out while it reads base; appending to the vector
  // being iterated would invalidate its iterators.
  std::vector<Sample> out = base;
  for (const Sample& s : base) {
    // Counts the copies actually made. The stray-punctuation copy is normally number 3, but number
    // 2 when no line could be dropped.
    int n = 0;
    for (std::string& broken : broken_copies(s.text)) {
      out.push_back({s.row, s.name + " (broken " + std::to_string(++n) + ")", std::move(broken)});
    }
  }
  return out;
}

// Owns a parser and the tree made with it. Nodes point into the tree, so this object must outlive
// every TSNode taken from it. Members are destroyed in reverse order, so the tree goes before the
// parser.
struct Tree {
  std::unique_ptr<TSParser, void (*)(TSParser*)> parser{ts_parser_new(), ts_parser_delete};
  // Null until parse() fills it; unique_ptr does not call its deleter on null.
  std::unique_ptr<TSTree, void (*)(TSTree*)> tree{nullptr, ts_tree_delete};
};

// Parses with the registered grammar of the row, as the engine does.
bool parse(Tree& t, const Sample& s) {
  // A missing grammar and one that the library refuses, for instance because of its ABI version,
  // both give false.
  const TSLanguage* grammar = grammar_for_name(s.row);
  if (grammar == nullptr || !ts_parser_set_language(t.parser.get(), grammar)) return false;
  // The null argument means that there is no old tree to reuse, so each sample is parsed from
  // scratch. Broken text still yields a tree, with error nodes in it, so false from this function
  // points to a set-up problem and not to a syntax error.
  t.tree.reset(ts_parser_parse_string(t.parser.get(), nullptr, s.text.data(), static_cast<uint32_t>(s.text.size())));
  return t.tree != nullptr;
}

// What one walk produced, in a form that can be compared. fragments, covered and visits must be
// equal with and without passing over; nodes and passed_over measure the work and are meant to
// differ.
struct WalkResult {
  // One text per fragment, in the order the walk produced them, so a change of order fails the
  // comparison as well.
  std::vector<std::string> fragments;
  std::vector<std::pair<uint32_t, uint32_t>> covered;
  // Each node the walk looked at, with its depth, in order. This catches a walk that ends with the
  // right fragments but got there by other nodes.
  std::vector<WalkVisit> visits;
  size_t nodes = 0;
  size_t passed_over = 0;
};

// Does a single walk, with or without passing over as prune says; the caller runs it twice. The
// context and the trace are new each time, so the second walk cannot profit from the first. s must
// be the sample that root was parsed from, since nodes are byte ranges of its text, and its row
// must be a registered language because the spec is dereferenced here.
WalkResult walk_both_ways(const Sample& s, TSNode root, bool prune) {
  WalkContext ctx(s.text, make_shared_text("f"), *language_spec_by_name(s.row));
  WalkTrace trace;
  walk_fragments_with(ctx, root, 0, prune, &trace);
  WalkResult r;
  for (const Fragment& f : ctx.fragments) {
    r.fragments.push_back(std::to_string(f.start_line()) + "-" + std::to_string(f.end_line()) + " " +
                          std::string(fragment_kind_text(f.kind)) + " " + f.label.value_or("<none>") + "\n" +
                          std::string(*f.content));
  }
  r.covered = ctx.covered;
  r.visits = trace.visits;
  r.nodes = trace.nodes;
  r.passed_over = trace.passed_over;
  return r;
}

// Walks each sample's tree twice and demands equal results, then checks from the totals that
// passing over really took place. The totals guard against a change that switches it off, which
// would leave the comparisons true but without meaning.
TEST(WalkPrune, PassingOverChangesNoFragmentAndNoVisitOnRealAndBrokenFiles) {
  const std::vector<Sample> samples = all_samples();
  std::set<std::string> rows_seen, rows_pruned, rows_with_errors;
  std::map<std::string, std::pair<size_t, size_t>> nodes;  // per row: (whole walk, passing over)
  size_t visits = 0, passed = 0;
  for (const Sample& s : samples) {
    Tree t;
    // An assertion in the test body ends the test at the first bad sample, so one fault does not
    // print thousands of lines.
    ASSERT_TRUE(parse(t, s)) << s.name;
    // Both walks use this one tree. Visits are compared by id below, and the ids of tree-sitter
    // nodes identify a node within its own tree, so parsing twice would make them differ.
    const TSNode root = ts_tree_root_node(t.tree.get());
    const WalkResult whole = walk_both_ways(s, root, false);
    const WalkResult pruned = walk_both_ways(s, root, true);
    // Confirms that the baseline is a full walk. If it also passed over subtrees, both sides could
    // lose the same fragment unnoticed.
    EXPECT_EQ(whole.passed_over, 0u) << s.name;
    ASSERT_EQ(pruned.fragments, whole.fragments) << s.row << ": " << s.name;
    ASSERT_EQ(pruned.covered, whole.covered) << s.name;
    // The lengths must be equal before the loop, which indexes both lists by the positions of one.
    ASSERT_EQ(pruned.visits.size(), whole.visits.size()) << s.name;
    for (size_t i = 0; i < whole.visits.size(); ++i) {
      ASSERT_EQ(pruned.visits[i].id, whole.visits[i].id) << s.name;
      // The same node reached at another depth is also a difference, for example if passing over
      // upset the count of levels.
      ASSERT_EQ(pruned.visits[i].depth, whole.visits[i].depth) << s.name;
    }
    rows_seen.insert(s.row);
    // One sample that passes over something is enough to count its row.
    if (pruned.passed_over > 0) rows_pruned.insert(s.row);
    if (ts_node_has_error(root)) rows_with_errors.insert(s.row);
    // Sums over all samples of the row, broken ones included, so large files weigh more in the
    // ratio checked below than small ones.
    nodes[s.row].first += whole.nodes;
    nodes[s.row].second += pruned.nodes;
    visits += whole.visits.size();
    passed += pruned.passed_over;
  }
  // Every row was walked, also over broken trees, and the comparison is not
  // vacuous: most rows pass over subtrees.
  for (const LanguageSpec& spec : language_specs()) {
    EXPECT_TRUE(rows_seen.contains(std::string(spec.name))) << spec.name;
    // At least one tree of each language must contain an error; if a grammar accepted every
    // damaged copy, recovery would go untested for it.
    EXPECT_TRUE(rows_with_errors.contains(std::string(spec.name))) << spec.name;
  }
  for (const char* row : {"python", "javascript", "typescript", "go", "rust", "java", "c", "cpp", "c_sharp", "json"}) {
    EXPECT_TRUE(rows_pruned.contains(row)) << row;
  }
  // Where definitions cannot sit inside expressions the walk stands on a
  // small part of the nodes.
  for (const char* row : {"python", "cmake", "css", "graphql", "hcl", "html", "json", "prisma", "yaml"}) {
    // If the full walks of a row stand on 10000 nodes, the others must stay below 6000 in total. A
    // row that no sample used would compare 0 with 0 and fail, because the test is strict.
    EXPECT_LT(static_cast<double>(nodes[row].second), 0.6 * static_cast<double>(nodes[row].first)) << row;
  }
  // Lower limits for the whole run, so that a sample set that shrinks to almost nothing does not
  // pass.
  EXPECT_GT(visits, 1000u);
  EXPECT_GT(passed, 10000u);
}

// The premise itself: in an error-free subtree every child's type is one
// that the table lists for its parent's type, or a floating type.
// A grammar's table in the shape the check below reads.
struct TableView {
  // Null when the row has no table; the other members are then left empty.
  const NodeTypeGraph* graph = nullptr;
  // From type name to its index in the table. The keys are views and own no text, so the table
  // must outlive this object.
  std::unordered_map<std::string_view, size_t> index;
  // The index lists of the table as one flag per type, for a direct lookup at each node.
  std::vector<bool> floating, unknown;
  std::vector<std::vector<bool>> allowed;  // [parent][child], supertypes followed down
};

TableView view_of(std::string_view row) {
  TableView v;
  const TSLanguage* language = grammar_for_name(row);
  // jsx has no table under its own name, so the table comes from javascript while the grammar is
  // still looked up under the row itself.
  v.graph = node_type_graph(row == "jsx" ? "javascript" : row);
  if (v.graph == nullptr) return v;
  const NodeTypeGraph& graph = *v.graph;
  const size_t n = graph.names.size();
  for (size_t i = 0; i < n; ++i) v.index.emplace(graph.names[i], i);
  v.floating.assign(n, false);
  v.unknown.assign(n, false);
  for (uint16_t f : graph.floating) v.floating[f] = true;
  for (uint16_t u : graph.unknown) v.unknown[u] = true;
  // A supertype never occurs in a tree: the language has no visible symbol of its name.
  std::vector<bool> never_visible(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view name = graph.names[i];
    // The last argument asks for a named symbol. The library answers 0 when there is none, which
    // is why 0 counts as not visible below, whatever type is reported for it.
    const TSSymbol symbol =
        ts_language_symbol_for_name(language, name.data(), static_cast<uint32_t>(name.size()), true);
    const TSSymbolType type = ts_language_symbol_type(language, symbol);
    never_visible[i] = symbol == 0 || (type != TSSymbolTypeRegular && type != TSSymbolTypeAnonymous);
  }
  v.allowed.assign(n, std::vector<bool>(n, false));
  for (size_t type = 0; type < n; ++type) {
    // A worklist for each parent type. In the made-up table of the first test, module would start
    // with _statement; as a supertype it is replaced by its three members. Those can occur in a
    // tree, so the search stops there and call is not allowed directly under module.
    std::vector<size_t> todo(graph.children[type].begin(), graph.children[type].end());
    while (!todo.empty()) {
      const size_t kid = todo.back();
      todo.pop_back();
      // Skips types already marked, which also ends the search when supertypes list each other.
      if (v.allowed[type][kid]) continue;
      v.allowed[type][kid] = true;
      // Going further down from visible types as well would allow grandchildren as children, and
      // the check would then accept nearly anything.
      if (never_visible[kid]) todo.insert(todo.end(), graph.children[kid].begin(), graph.children[kid].end());
    }
  }
  return v;
}

// Takes each tree apart with its own stack, so deep nesting does not use up the call stack.
// Error-free nodes have each child checked against the table; other nodes just pass their children
// on to be looked at in turn.
TEST(WalkPrune, TablesListEveryChildTypeOfErrorFreeNodes) {
  size_t checked = 0;
  std::map<std::string, TableView> views;
  for (const Sample& s : all_samples()) {
    Tree t;
    ASSERT_TRUE(parse(t, s)) << s.name;
    // The view is built once per row, because it holds a flag for each pair of types. References
    // into a std::map stay valid when later rows are added.
    auto [at, made] = views.try_emplace(s.row);
    if (made) at->second = view_of(s.row);
    const TableView& v = at->second;
    const std::string& grammar = s.row;
    ASSERT_NE(v.graph, nullptr) << grammar;
    const auto& index = v.index;
    const auto& floating = v.floating;
    const auto& unknown = v.unknown;
    std::vector<TSNode> stack{ts_tree_root_node(t.tree.get())};
    while (!stack.empty()) {
      const TSNode node = stack.back();
      stack.pop_back();
      // has_error is also true for the ancestors of an error. With one error inside a function
      // body, the nodes on the path from the root down to it go unchecked, while their intact
      // subtrees are still checked.
      const bool broken = ts_node_has_error(node) || ts_node_is_error(node) || ts_node_is_missing(node);
      auto parent = index.find(ts_node_type(node));
      ASSERT_TRUE(parent != index.end() || broken) << grammar << ": unknown " << ts_node_type(node);
      // The order matters: an error node may have no entry in the index, and testing broken first
      // keeps the end iterator from being dereferenced. A type with unknown children has no list
      // to check against.
      if (broken || unknown[parent->second]) {
        for_each_child(node, [&](TSNode child) {
          stack.push_back(child);
          return true;
        });
        continue;
      }
      // Children are gathered first and checked in a plain loop, since a return inside the
      // callback would leave the callback and not the test, and ASSERT macros need a function that
      // returns void.
      std::vector<TSNode> kids;
      for_each_child(node, [&](TSNode child) {
        kids.push_back(child);
        return true;
      });
      for (const TSNode child : kids) {
        // Pushed before the checks, so each child is later examined as a parent itself.
        stack.push_back(child);
        // The parent reported no error, so an error or missing node below it would contradict what
        // the broken test relies on.
        if (ts_node_is_error(child) || ts_node_is_missing(child)) {
          ADD_FAILURE() << grammar << ": " << ts_node_type(child) << " in an error-free node in " << s.name;
          return;
        }
        auto kid = index.find(ts_node_type(child));
        // Anonymous tokens need an entry too; the leniency further down concerns where they may
        // stand, not whether their type is known.
        ASSERT_NE(kid, index.end()) << grammar << ": unknown type " << ts_node_type(child);
        // Floating types are accepted under any parent, the others just where the expanded table
        // allows them.
        const bool ok = floating[kid->second] || v.allowed[parent->second][kid->second];
        // Anonymous tokens without a field are not listed; they hold nothing.
        if (!ok && (ts_node_is_named(child) || ts_node_child_count(child) > 0)) {
          ADD_FAILURE() << grammar << ": " << ts_node_type(child) << " under " << ts_node_type(node) << " in "
                        << s.name;
          // Ends the whole test at the first mismatch, as a wrong table would otherwise report the
          // same pair again and again.
          return;
        }
        ++checked;
      }
    }
  }
  // Without a lower limit the test would also pass if nearly every node were skipped as broken or
  // unknown.
  EXPECT_GT(checked, 100000u);
}

}  // namespace
}  // namespace quorvel
