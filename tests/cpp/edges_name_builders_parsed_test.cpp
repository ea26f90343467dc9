// The scripting and functional language builders on fragments that the
// parser chain makes of real files: the edge that joins two small files of
// each language survives fragmenting (grammar fragments, labels, chunks).
#include <gtest/gtest.h>

#include "edges/mod.h"
#include "edges/semantic/shell.h"
#include "parsers/registry.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

// One expected link, from the file that refers to the file that is referred to. The test looks for
// this direction only, so swapping the two sides changes what is checked.
struct ParsedCase {
  const char* from_path;
  const char* from_text;
  const char* to_path;
  const char* to_text;
};

// The fragments of all rows go into one pool, so every path must be unique across the table; names
// such as "run" and "area" do recur between languages. "bin/deploy" has no extension, which leaves
// its "#!" line to mark it as shell. "./tool" in the Nix row is a directory and has to lead to the
// default.nix inside it.
const ParsedCase kParsed[] = {
    {"app/main.lua", "local util = dofile('lib/util.lua')\n\nlocal function run()\n  return render(1)\nend\n",
     "lib/util.lua", "local M = {}\n\nfunction M.render(x)\n  return x\nend\n\nreturn M\n"},
    {"src/main.zig", "const std = @import(\"std\");\nconst u = @import(\"util.zig\");\n\npub fn main() void {\n"
                     "    _ = u.parse(1);\n}\n",
     "src/util.zig", "pub fn parse(x: i32) i32 {\n    return x;\n}\n"},
    {"src/Main.jl", "include(\"util.jl\")\n\nfunction run()\n    area(1)\nend\n", "src/util.jl",
     "function area(s)\n    return s\nend\n"},
    {"analysis.R", "source('R/utils.R')\n\nrun <- function() {\n  area(1)\n}\n", "R/utils.R",
     "area <- function(s) {\n  s * 2\n}\n"},
    {"lib/Dog.pm", "package Dog;\nuse parent -norequire, 'Animal';\n\nsub bark {\n    my $self = shift;\n"
                   "    $self->speak();\n}\n\n1;\n",
     "lib/Animal.pm", "package Animal;\n\nsub speak {\n    return 1;\n}\n\n1;\n"},
    {"bin/deploy", "#!/bin/bash\nsource lib/log.sh\n\nmain() {\n  log_info started\n}\n\nmain\n", "lib/log.sh",
     "log_info() {\n  echo \"$@\"\n}\n"},
    {"src/bar.ml", "open Foo\n\nlet run x =\n  Foo.helper x\n", "src/foo.ml", "let helper x =\n  x + 1\n"},
    {"src/a.erl", "-module(a).\n-export([run/0]).\n\nrun() ->\n    lists_ext:map(1).\n", "src/lists_ext.erl",
     "-module(lists_ext).\n-export([map/1]).\n\nmap(X) ->\n    X.\n"},
    {"lib/web.ex", "defmodule Web do\n  use MyApp.Base\n\n  def run, do: 1\nend\n", "lib/base.ex",
     "defmodule MyApp.Base do\n  def helper, do: 1\nend\n"},
    {"src/app/main.nim", "import utils\n\nproc run() =\n  echo tokenize(1)\n", "src/app/utils.nim",
     "proc tokenize*(x: int): int =\n  x\n"},
    {"main.tex", "\\documentclass{article}\n\\begin{document}\n\\input{chapters/intro.tex}\n\\end{document}\n",
     "chapters/intro.tex", "\\section{Intro}\nHello.\n"},
    {"src/app/core.clj", "(ns app.core\n  (:require [app.db :as db]))\n\n(defn run []\n  (db/query! 1))\n",
     "src/app/db.clj", "(ns app.db)\n\n(defn query! [c]\n  c)\n"},
    {"pkgs/default.nix", "{ callPackage }:\n{\n  tool = callPackage ./tool { };\n}\n", "pkgs/tool/default.nix",
     "{ stdenv }:\nstdenv.mkDerivation { name = \"tool\"; }\n"},
    {"src/Main.hs", "module Main where\n\nimport Data.Util\n\nmain :: IO ()\nmain = print (scale 2)\n",
     "src/Data/Util.hs", "module Data.Util where\n\nscale :: Int -> Int\nscale x = x * 2\n"},
};

TEST(EdgesNameBuildersParsed, LinksSurviveTheParserChain) {
  // Builders get the fragments of every language at once, as in a mixed repository, and must pick
  // out their own.
  std::vector<Fragment> all;
  for (const ParsedCase& c : kParsed)
    for (const auto& [path, text] : {std::pair{c.from_path, c.from_text}, std::pair{c.to_path, c.to_text}}) {
      std::vector<Fragment> parsed = parse_with_registry(make_shared_text(path), text);
      // Without fragments the link below would be missing for a reason that has nothing to do with
      // the builder, so the test stops here and names the path.
      ASSERT_FALSE(parsed.empty()) << path;
      for (Fragment& f : parsed) all.push_back(std::move(f));
    }
  // Keyed by file paths, since one file may be cut into several fragments and an edge between any
  // two of them joins the files.
  std::map<std::pair<std::string, std::string>, double> linked;
  for (const auto& builder : semantic_edge_builders()) {
    if (builder->is_fallback()) continue;  // shared identifiers would hide a missing link
    // A new key starts at 0.0, so the maximum keeps the strongest weight found by any builder. The
    // check below needs only the key to exist; weights are tested per language elsewhere.
    for (const auto& [pair, w] : semantic_test::file_edges(builder->build(all, std::nullopt)))
      linked[pair] = std::max(linked[pair], w);
  }
  // EXPECT lets the loop go on, so one run reports every language whose link is lost.
  for (const ParsedCase& c : kParsed)
    EXPECT_TRUE(linked.count({c.from_path, c.to_path})) << c.from_path << " -> " << c.to_path;
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Shell calls need the grammar's function fragments and their labels.
TEST(EdgesNameBuildersParsed, ShellCallsBetweenParsedFunctions) {
  // Both functions sit in one file, so the edge runs between two fragments of run.sh and has to be
  // checked by fragment id, not by path.
  const std::vector<Fragment> frags = parse_with_registry(
      make_shared_text("run.sh"), "greet() {\n  echo \"hi $1\"\n}\n\nmain() {\n  greet world\n}\n\nmain \"$@\"\n");
  // These point into frags, which is const and lives to the end of the test. If a label occurred
  // twice, the last fragment with it would be taken.
  const Fragment* greet = nullptr;
  const Fragment* main = nullptr;
  for (const Fragment& f : frags) {
    if (f.label == "greet") greet = &f;
    if (f.label == "main") main = &f;
  }
  // Both pointers are read below, so a missing label has to end the test here.
  ASSERT_TRUE(greet && main);
  EXPECT_EQ(greet->kind, FragmentKind::Function);
  const EdgeMap edges = make_shell_edge_builder()->build(frags, std::nullopt);
  // main calls greet, so the edge runs from the caller to the function it calls.
  EXPECT_EQ(edges.weight(main->id, greet->id), 0.55);
}

}  // namespace
}  // namespace quorvel
