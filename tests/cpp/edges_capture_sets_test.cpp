#include <gtest/gtest.h>

#include <string>

#include "edges/semantic/capture_sets.h"

using namespace quorvel;

namespace {

struct Case {
  const LazyRegex* pattern;
  std::string text;
  CaptureSet want;
};

}  // namespace

TEST(CaptureSets, PatternsCaptureGroupOneVerbatimAndOnce) {
  const std::string long_label = "/" + std::string(300, 'x');
  const Case cases[] = {
      {&PERL_SUB_REGEX, "", {}},
      {&PERL_SUB_REGEX, "my $x = 1;", {}},
      {&PERL_SUB_REGEX, "sub total {\n}\n  sub total { 2 }\n", {"total"}},
      {&HASKELL_IMPORT_REGEX, "import qualified Data.Map as M\nimport X\n", {"Data.Map"}},
      {&HASKELL_MODULE_REGEX, "module Data.Map where\nmodule X where", {"Data.Map"}},
      // Matches do not overlap: B is consumed by the first match.
      {&OCAML_MODULE_REF_REGEX, "A.B.C.d", {"A", "C"}},
      {&DBT_REF_REGEX, "{{ ref('orders') }} {{ ref('pkg', 'orders') }}", {"orders"}},
      {&DBT_REF_REGEX, "{{ ref('pkg', 'orders') }}", {}},
      {&CLOJURE_DEF_REGEX, "(defn- parse-line [s])\n(defn valid? [x])\n(def ^:private x 1)", {"parse-line", "valid?"}},
      {&ELIXIR_DEF_REGEX, "defmodule Foo do\n  def run(x), do: x\n  defp Helper\n", {"run"}},
      {&ERLANG_FUNCTION_REGEX, "-module(m).\nfoo(X) ->\n    bar(X).\n", {"foo"}},
      {&BAZEL_LABEL_REGEX, "\"" + long_label + "\"", {long_label}},
      {&BAZEL_LABEL_REGEX, "\"" + long_label + "y\" ':local'", {}},
      {&BAZEL_LOAD_REGEX, "load(\"//tools:defs.bzl\", \"x\")\nload(\"//a.bzl\")", {"//tools:defs.bzl"}},
      {&PROTO_IMPORT_REGEX, "import public \"a/b.proto\";\nimport weak \"c.proto\";\nimport 'd.proto';",
       {"a/b.proto", "d.proto"}},
      {&PROTO_DEF_REGEX, "message User {}\n  enum Role {}\nservice Api {}", {"User", "Role", "Api"}},
      {&CSS_IMPORT_REGEX, "@import 'a.css';\n  @use \"b\";\n@forward 'c';\nx { @import 'no' }", {"a.css", "b", "c"}},
      {&ZIG_IMPORT_REGEX, "const u = @import(\"utils.zig\"); const s = @import ( 'std' );", {"utils.zig", "std"}},
      {&R_SOURCE_REGEX, "source('R/utils.R')\nsys.source(\"x.R\")", {"R/utils.R", "x.R"}},
      {&GRAPHQL_TYPE_DEF_REGEX, "type Query {}\nscalar Date\nextend type Query {}", {"Query", "Date"}},
      {&GRAPHQL_EXTEND_REGEX, "extend type Query {}\nextend input Filter {}", {"Query", "Filter"}},
      // Unicode word characters belong to names.
      {&PERL_SUB_REGEX, "sub größe {}", {"größe"}},
      // A quote left open ends at its line: it does not take the next line's
      // opener as its closing quote.
      {&CSS_IMPORT_REGEX, "@import 'a\n@import 'b.css';", {"b.css"}},
      {&PROTO_IMPORT_REGEX, "import \"a\nimport \"b.proto\";", {"b.proto"}},
      {&ZIG_IMPORT_REGEX, "@import(\"a\nconst b = @import(\"b.zig\");", {"b.zig"}},
      {&R_SOURCE_REGEX, "source('a\r\nsource('b.R')", {"b.R"}},
      {&BAZEL_LOAD_REGEX, "load(\"a\nload(\"//b.bzl\", \"x\")", {"//b.bzl"}},
      {&BAZEL_LABEL_REGEX, "\"/a\n\"//b:c\"", {"//b:c"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(capture_group1_set(*c.pattern, c.text), c.want) << c.pattern->pattern() << " on " << c.text;
}

TEST(CaptureSets, PrismaDeclaredNamesJoinModelsAndEnums) {
  EXPECT_EQ(prisma_declared_names("model User {\n  id Int\n}\nenum Role {\n  ADMIN\n}\n"),
            (CaptureSet{"User", "Role"}));
  CaptureSet into{"Kept"};
  insert_capture_group1(PRISMA_MODEL_REGEX, "model Post {}", into);
  EXPECT_EQ(into, (CaptureSet{"Kept", "Post"}));
}
