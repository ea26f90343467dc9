// Nim and Nix patterns, edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/nim.h"
#include "edges/semantic/nim_internal.h"
#include "edges/semantic/nix.h"
#include "edges/semantic/nix_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;

// A bracket list is spread over its prefix, so "foo/[bar, baz]" gives "foo/bar" and "foo/baz".
// Paths under std/ and pkg/ are dropped, but a bare "os" or "std" is kept, as nothing in it tells
// a library from a local file. An alias after "as", a comment and an empty item between commas
// leave no trace. Names on the line after a lone "import" are not read, and "from" and "include"
// do not take a path that starts with "./".
TEST(EdgesNimScan, ImportedModules) {
  const struct {
    const char* text;
    CaptureSet want;
  } cases[] = {
      {"import os, strutils", {"os", "strutils"}},
      {"import std/[os, strutils], mylib/util as u", {"mylib/util"}},
      {"import foo/[bar, baz]", {"foo/bar", "foo/baz"}},
      {"import pkg/chronos\nfrom std/os import getEnv", {}},
      {"import std", {"std"}},
      {"import ./utils # local code", {"./utils"}},
      {"import a,,b", {"a", "b"}},
      {"from strutils import split, join\ninclude inc/common, other", {"strutils", "inc/common"}},
      {"include ./common\nfrom ./util import x", {}},
      {"when defined(x):\n  import net\nimport\n  later", {"net"}},
  };
  for (const auto& c : cases) EXPECT_EQ(nim_imported_modules(c.text), c.want) << c.text;
}

// The export mark "*" is not part of the name. A type is found on its own line, so Point and Color
// are in the set, whereas Foo, on the line of "type" itself, is not. "total" is there because what
// follows its "=" begins with "enum".
TEST(EdgesNimScan, DefinedNames) {
  EXPECT_EQ(nim_defined_names("proc area*(s: Shape): float\niterator items*(s: Bag): int\ntype\n  Point* = object\n"
                              "  Color = enum\ntype Foo = object\n  total = enumCount(xs)"),
            (CaptureSet{"area", "items", "Point", "Color", "total"}));
}

// Each target is reached by one main relation: utils by import, x.nim by a call, types.nim by its
// type names. The "echo" call also leads to types.nim but leaves the pair at the higher 0.6.
TEST(EdgesNimBuild, ImportsTypesAndCalls) {
  const EdgeMap edges = NimEdgeBuilder().build(
      fragments({
          {"src/app/main.nim", "import utils, ../../../x, std/os\nlet t = tokenize(1)\nlet p = Point(x: 1)\n"
                               "let v = Vector[int]()\nTOKENIZE(2)\necho(len(s))"},
          {"src/app/utils.nim", "proc helper() = discard"},
          {"utils.nim", "proc rootHelper() = discard"},
          {"x.nim", "proc tokenize(s: int) = discard"},
          {"src/types.nim", "type\n  Point* = object\n  Vector*[T] = object\nproc echo(x: int) = discard"},
          {"src/self.NIM", "import self\nproc tokenize() = discard\ntokenize()"},
      }),
      std::nullopt);
  semantic_test::expect_weights(
      edges,
      {
          // The file beside the importer wins over the one at the root.
          {"src/app/main.nim", "src/app/utils.nim", 0.65},
          {"src/app/utils.nim", "src/app/main.nim", 0.26},
          {"src/app/main.nim", "utils.nim", std::nullopt},
          // ../../../x from src/app runs out of directories from either base: no import edge. TOKENIZE( finds
          // tokenize and, starting upper-case, links as a type.
          {"src/app/main.nim", "x.nim", 0.6},
          {"src/app/main.nim", "src/types.nim", 0.6},
          {"src/types.nim", "src/app/main.nim", 0.24},
          {"src/self.NIM", "x.nim", std::nullopt},  // defines tokenize itself; imports itself: no edge
      },
      "nim");
  // Two files with lower-case calls only, because in the larger set the type weight of 0.6 covers
  // the 0.55 of a call. Two calls into the same file do not add up, and the reverse is 0.4 of
  // 0.55, which is 0.22.
  const EdgeMap calls = NimEdgeBuilder().build(
      fragments({{"a.nim", "tokenize(1)\necho(2)"}, {"b.nim", "proc tokenize(s: int) = discard\nproc echo() = discard"}}),
      std::nullopt);
  semantic_test::expect_weights(calls, {{"a.nim", "b.nim", 0.55}, {"b.nim", "a.nim", 0.22}}, "nim calls");
}

// Both sources import utils, yet the file is listed once. It resolves beside the importers, so
// utils.nim at the root stays out, while "core/[types, io]" has nothing beside them and is found
// from the root.
TEST(EdgesNimRelated, ImportedFilesOnce) {
  semantic_test::Repo repo({{"src/app/main.nim", "import utils, core/[types, io]\nimport std/os\n"},
                            {"src/app/b.nim", "import utils\n"},
                            {"src/app/utils.nim", ""},
                            {"core/types.nim", ""},
                            {"core/io.nim", ""},
                            {"utils.nim", ""}});
  EXPECT_EQ(semantic_test::related(NimEdgeBuilder(), repo, {"src/app/main.nim", "src/app/b.nim"},
                                   {"core/io.nim", "core/types.nim", "src/app/utils.nim", "utils.nim", "src/app/b.nim"}),
            (std::vector<std::string>{"core/io.nim", "core/types.nim", "src/app/utils.nim"}));
}

// A path that starts with "../" is given twice, as written and again from its second character:
// "../pkgs/foo" also yields "./pkgs/foo". An absolute path is taken after "import". Angle-bracket
// paths and the slashes inside a URL are not.
TEST(EdgesNixScan, ReferencedPaths) {
  const struct {
    const char* text;
    CaptureSet want;
  } cases[] = {
      {"imports = [ ./hardware.nix ./modules/net ];", {"./hardware.nix", "./modules/net"}},
      {"import ./lib { inherit pkgs; }", {"./lib"}},
      {"callPackage ../pkgs/foo { }", {"../pkgs/foo", "./pkgs/foo"}},
      {"foo = import ../lib/default.nix;", {"../lib/default.nix", "./lib/default.nix"}},
      {"import /etc/nixos/hw.nix", {"/etc/nixos/hw.nix"}},
      {"import <nixpkgs> {}\nurl = \"https://x.org/a\";", {}},
      {"src = ./.;\nreimport ./x", {"./.", "./x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(nix_referenced_paths(c.text), c.want) << c.text;
}

// A path is tried beside the file first: "./foo.nix" in pkgs/tools finds the neighbour and leaves
// the foo.nix at the root alone. "./bar" names a directory and leads to its default.nix. Importing
// foo.nix twice still gives 0.6, with 0.4 of that, 0.24, in reverse.
TEST(EdgesNixBuild, PathsAndDirectories) {
  const EdgeMap edges = NixEdgeBuilder().build(
      fragments({
          {"pkgs/tools/default.nix", "{ callPackage }: {\n  a = import ./foo.nix;\n  b = callPackage ./bar { };\n"
                                     "  c = import ./default.nix;\n  d = import ./foo.nix;\n}"},
          {"pkgs/tools/foo.nix", "{ }"},
          {"foo.nix", "{ }"},
          {"pkgs/tools/bar/default.nix", "{ }"},
          {"pkgs/tools/x.nix", "import ../lib/util.nix"},
          {"pkgs/lib/util.nix", "{ }"},
          {"lib/util.nix", "{ }"},
          {"default.NIX", "import ./foo.nix"},
      }),
      std::nullopt);
  semantic_test::expect_weights(edges,
                                {
                                    {"pkgs/tools/default.nix", "pkgs/tools/foo.nix", 0.6},
                                    {"pkgs/tools/foo.nix", "pkgs/tools/default.nix", 0.24},
                                    {"pkgs/tools/default.nix", "foo.nix", std::nullopt},
                                    {"pkgs/tools/default.nix", "pkgs/tools/bar/default.nix", 0.6},
                                    {"pkgs/tools/x.nix", "pkgs/lib/util.nix", 0.6},
                                    // ./lib/util.nix, from the second character, resolves at the root.
                                    {"pkgs/tools/x.nix", "lib/util.nix", 0.6},
                                    {"default.NIX", "foo.nix", 0.6},
                                },
                                "nix");
}

// Both sources name "./foo.nix", which is listed once. x.nix is a candidate as well as a source,
// and since nothing refers to it, it is not returned.
TEST(EdgesNixRelated, ResolvedCandidates) {
  semantic_test::Repo repo({{"pkgs/tools/default.nix", "{ a = import ./foo.nix; b = callPackage ./bar { }; }"},
                            {"pkgs/tools/x.nix", "import ./foo.nix"},
                            {"pkgs/tools/foo.nix", ""},
                            {"pkgs/tools/bar/default.nix", ""}});
  EXPECT_EQ(semantic_test::related(NixEdgeBuilder(), repo, {"pkgs/tools/default.nix", "pkgs/tools/x.nix"},
                                   {"pkgs/tools/bar/default.nix", "pkgs/tools/foo.nix", "pkgs/tools/x.nix"}),
            (std::vector<std::string>{"pkgs/tools/bar/default.nix", "pkgs/tools/foo.nix"}));
}

}  // namespace
}  // namespace quorvel
