/*
 * Runs each shared pattern through capture_group1_set and compares the text of its first group
 * with a table of expected sets. Rows compare whole sets, so an unwanted capture fails just as a
 * missing one does. A second test covers the two ways of building on that step: joining the names
 * of two patterns, and adding captures to a set the caller already holds.
 */
#include <gtest/gtest.h>

#include <string>

#include "edges/semantic/capture_sets.h"

using namespace quorvel;

namespace {

struct Case {
  // Points at a shared pattern, so a row does not own it. The loop dereferences it unchecked, so
  // it must not be null.
  const LazyRegex* pattern;
  std::string text;
  CaptureSet want;
};

}  // namespace

TEST(CaptureSets, PatternsCaptureGroupOneVerbatimAndOnce) {
  // One slash and 300 letters make 301 bytes, the longest label the rows below accept: with the
  // added "y" it is 302 bytes and nothing is captured.
  const std::string long_label = "/" + std::string(300, 'x');
  // Many rows pair a match with a near miss. In the Erlang row foo(X) -> at the start of a line is
  // captured, while the indented call bar(X) is not.
  const Case cases[] = {
      {&kPerlSub, "", {}},
      {&kPerlSub, "my $x = 1;", {}},
      {&kPerlSub, "sub total {\n}\n  sub total { 2 }\n", {"total"}},
      {&kHaskellImport, "import qualified Data.Map as M\nimport X\n", {"Data.Map"}},
      {&kHaskellModule, "module Data.Map where\nmodule X where", {"Data.Map"}},
      // Matches do not overlap: B is consumed by the first match.
      {&kOcamlModuleRef, "A.B.C.d", {"A", "C"}},
      {&kDbtRef, "{{ ref('orders') }} {{ ref('pkg', 'orders') }}", {"orders"}},
      {&kDbtRef, "{{ ref('pkg', 'orders') }}", {}},
      {&kClojureDef, "(defn- parse-line [s])\n(defn valid? [x])\n(def ^:private x 1)", {"parse-line", "valid?"}},
      {&kElixirDef, "defmodule Foo do\n  def run(x), do: x\n  defp Helper\n", {"run"}},
      {&kErlangFunction, "-module(m).\nfoo(X) ->\n    bar(X).\n", {"foo"}},
      {&kBazelLabel, "\"" + long_label + "\"", {long_label}},
      {&kBazelLabel, "\"" + long_label + "y\" ':local'", {}},
      {&kBazelLoad, "load(\"//tools:defs.bzl\", \"x\")\nload(\"//a.bzl\")", {"//tools:defs.bzl"}},
      {&kProtoImport, "import public \"a/b.proto\";\nimport weak \"c.proto\";\nimport 'd.proto';",
       {"a/b.proto", "d.proto"}},
      {&kProtoDef, "message User {}\n  enum Role {}\nservice Api {}", {"User", "Role", "Api"}},
      {&kCssImport, "@import 'a.css';\n  @use \"b\";\n@forward 'c';\nx { @import 'no' }", {"a.css", "b", "c"}},
      {&kZigImport, "const u = @import(\"utils.zig\"); const s = @import ( 'std' );", {"utils.zig", "std"}},
      {&kRSource, "source('R/utils.R')\nsys.source(\"x.R\")", {"R/utils.R", "x.R"}},
      {&kGraphqlTypeDef, "type Query {}\nscalar Date\nextend type Query {}", {"Query", "Date"}},
      {&kGraphqlExtend, "extend type Query {}\nextend input Filter {}", {"Query", "Filter"}},
      // Unicode word characters belong to names.
      {&kPerlSub, "sub größe {}", {"größe"}},
      // A quote left open ends at its line: it does not take the next line's
      // opener as its closing quote.
      {&kCssImport, "@import 'a\n@import 'b.css';", {"b.css"}},
      {&kProtoImport, "import \"a\nimport \"b.proto\";", {"b.proto"}},
      {&kZigImport, "@import(\"a\nconst b = @import(\"b.zig\");", {"b.zig"}},
      {&kRSource, "source('a\r\nsource('b.R')", {"b.R"}},
      {&kBazelLoad, "load(\"a\nload(\"//b.bzl\", \"x\")", {"//b.bzl"}},
      {&kBazelLabel, "\"/a\n\"//b:c\"", {"//b:c"}},
  };
  // EXPECT lets the later rows run after a failure, and the message prints pattern and text
  // because rows have no names.
  for (const Case& c : cases)
    EXPECT_EQ(capture_group1_set(*c.pattern, c.text), c.want) << c.pattern->pattern() << " on " << c.text;
}

TEST(CaptureSets, PrismaDeclaredNamesJoinModelsAndEnums) {
  // Only the names of the blocks count: the field id and the enum value ADMIN stay out.
  EXPECT_EQ(prisma_declared_names("model User {\n  id Int\n}\nenum Role {\n  ADMIN\n}\n"),
            (CaptureSet{"User", "Role"}));
  // The set starts with an entry so that a call which replaced its contents, instead of adding to
  // them, would fail.
  CaptureSet into{"Kept"};
  insert_capture_group1(kPrismaModel, "model Post {}", into);
  EXPECT_EQ(into, (CaptureSet{"Kept", "Post"}));
}
