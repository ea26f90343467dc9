// What every name-and-reference builder of the scripting and functional
// languages shares: nothing without its language, a stop when the run says
// so, and no links for a name that too many files define.
#include <gtest/gtest.h>

#include <functional>

#include "edges/semantic/clojure.h"
#include "edges/semantic/elixir.h"
#include "edges/semantic/erlang.h"
#include "edges/semantic/haskell.h"
#include "edges/semantic/julia.h"
#include "edges/semantic/latex.h"
#include "edges/semantic/lua.h"
#include "edges/semantic/nim.h"
#include "edges/semantic/nix.h"
#include "edges/semantic/ocaml.h"
#include "edges/semantic/perl.h"
#include "edges/semantic/r_lang.h"
#include "edges/semantic/shell.h"
#include "edges/semantic/zig.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using semantic_test::Row;

// One builder with a file that defines `render` and one that uses it.
struct NameCase {
  // Makes a new builder on each call and hands its ownership to the caller, so tests share no
  // builder.
  std::function<std::unique_ptr<EdgeBuilder>()> make;
  const char* name;
  const char* extension;
  const char* definition;
  const char* use;
};

// Every row defines and uses the same name, render, so the tests can treat the languages alike.
// Shell, LaTeX and Nix have no row here; the second test adds their builders by hand.
const NameCase kCases[] = {
    {make_lua_edge_builder, "lua", ".lua", "function render() end", "render(x)"},
    {make_zig_edge_builder, "zig", ".zig", "fn render() void {}", "render(1);"},
    {make_julia_edge_builder, "julia", ".jl", "function render(x)", "render(1)"},
    {make_rlang_edge_builder, "rlang", ".R", "render <- function(x) x", "render(1)"},
    {make_perl_edge_builder, "perl", ".pm", "sub render { }", "render();"},
    {make_ocaml_edge_builder, "ocaml", ".ml", "let render x = x", "let y = render 1"},
    {make_erlang_edge_builder, "erlang", ".erl", "render(X) -> X.", "-export([g/0]).\n  render(1)."},
    {make_elixir_edge_builder, "elixir", ".ex", "  def render(x), do: x", "render(1)"},
    {make_nim_edge_builder, "nim", ".nim", "proc render() = discard", "render()"},
    {make_clojure_edge_builder, "clojure", ".clj", "(defn render [x] x)", "(render 1)"},
    {make_haskell_edge_builder, "haskell", ".hs", "render :: Int", "x = render 1"},
};

// Gives one file that uses the name, then the given number of files that define it. For Lua and 2
// that is use.lua, d0/m.lua and d1/m.lua: the directories differ so that each definition counts as
// a separate file.
std::vector<Row> defined_in(const NameCase& c, int files) {
  std::vector<Row> rows = {{std::string("use") + c.extension, c.use}};
  for (int i = 0; i < files; ++i) rows.push_back({"d" + std::to_string(i) + "/m" + c.extension, c.definition});
  return rows;
}

// Checks both sides of the limit: with eight defining files the use links to the first of them,
// with nine it does not. Only the presence of an edge is tested, so a change of weight in one
// language does not break this.
TEST(EdgesNameBuilders, NamesDefinedInMoreThanEightFilesLinkNone) {
  for (const NameCase& c : kCases) {
    const auto builder = c.make();
    EXPECT_EQ(builder->name(), c.name);
    const std::string use = std::string("use") + c.extension;
    const std::string first = std::string("d0/m") + c.extension;
    EXPECT_TRUE(semantic_test::weight(builder->build(fragments(defined_in(c, 8)), std::nullopt), use, first))
        << c.name;
    EXPECT_FALSE(semantic_test::weight(builder->build(fragments(defined_in(c, 9)), std::nullopt), use, first))
        << c.name;
  }
}

TEST(EdgesNameBuilders, NothingWithoutTheirLanguageAndAStopWhenTheRunSaysSo) {
  std::vector<std::unique_ptr<EdgeBuilder>> builders;
  for (const NameCase& c : kCases) builders.push_back(c.make());
  builders.push_back(make_shell_edge_builder());
  builders.push_back(make_latex_edge_builder());
  builders.push_back(make_nix_edge_builder());
  // Texts that every builder would link, were they of its language.
  const std::vector<Row> other = {{"a.py", "render(1)\nsource b.sh\nimport ./b.nix\n\\input{b.tex}"},
                                  {"b.py", "def render(): pass"}};
  // b.py is named in the shell, Nix and LaTeX texts only by stem, and render is defined there, so
  // an edge could come only from a builder that ignores the file's extension.
  for (const auto& builder : builders) {
    EXPECT_TRUE(builder->build(fragments(other), std::nullopt).empty()) << builder->name();
  }
  for (const NameCase& c : kCases) {
    const auto builder = c.make();
    const std::vector<Fragment> frags = fragments(defined_in(c, 2));
    // Two definitions are well below the limit and must link in a full run. Without this check,
    // the empty result of the stopped run would prove nothing.
    ASSERT_FALSE(builder->build(frags, std::nullopt).empty()) << c.name;
    // Stopping at the first poll must give an empty map, not part of the edges.
    EXPECT_TRUE(semantic_test::build_stopping_at_poll(*builder, frags, 1).empty()) << c.name;
  }
}

}  // namespace
}  // namespace quorvel
