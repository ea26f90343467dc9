// Bazel edges and related files.
#include <gtest/gtest.h>

#include "edges/semantic/bazel.h"
#include "edges/semantic/bazel_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using semantic_test::Row;
using Names = std::unordered_set<std::string>;
using Paths = std::vector<std::string>;

TEST(EdgesBazelRead, FilesLabelsLoadsAndSources) {
  // Case is ignored where there is an extension, as in "Defs.BZL" and "x/Build.bazel", but the
  // bare lowercase "build" is refused below.
  for (const char* yes : {"BUILD", "a/BUILD.bazel", "WORKSPACE", "WORKSPACE.bazel", "MODULE.bazel", "defs.bzl",
                          "Defs.BZL", "x/Build.bazel"})
    EXPECT_TRUE(is_bazel_file(yes)) << yes;
  for (const char* no : {"build", "BUILD.txt", "WORKSPACE.bzlmod"}) EXPECT_FALSE(is_bazel_file(no)) << no;

  // A package is the text between "//" and ":", with the repository name before it dropped. A
  // label without "//", or with nothing between the two marks as in "//:all", has no package.
  const std::vector<std::pair<std::string, std::optional<std::string>>> packages = {
      {"//pkg/sub:target", "pkg/sub"}, {"@repo//pkg/sub:t", "pkg/sub"}, {"//pkg/sub", "pkg/sub"},
      {"@repo//a/b:c", "a/b"},         {"//:all", std::nullopt},         {"@maven//:guava", std::nullopt},
      {"@repo", std::nullopt},         {"/abs/file", std::nullopt},
  };
  for (const auto& [label, want] : packages) EXPECT_EQ(bazel_label_package(label), want) << label;
  // What remains is the last name after any package or directory, lowercased, with a trailing
  // slash ignored.
  for (const char* label : {"//tools/build_defs:Rules.bzl", "@repo//tools:rules.bzl", ":rules.bzl", "rules.bzl/"})
    EXPECT_EQ(bazel_load_file_name(label), "rules.bzl") << label;

  // Quoted strings are gathered loosely: "x.h" counts because it stands inside the `srcs` list,
  // and "d.h" because it shares a line with one, while "b.h" on an `hdrs` line of its own does
  // not. Glob patterns come back unexpanded.
  EXPECT_EQ(bazel_srcs_strings("cc_library(\n  srcs = [\n    \"a.cc\",\n    'util/io.cc', hdrs = \"x.h\",\n  ],\n"
                               "  hdrs = [\"b.h\"],\n)\nsrcs = [\"c.cc\"], hdrs = [\"d.h\"],\n"
                               "srcs = glob([\"*.cc\"])\n"),
            (Names{"a.cc", "util/io.cc", "x.h", "c.cc", "d.h", "*.cc"}));
}

TEST(EdgesBazelBuild, LabelsLoadsAndSources) {
  const BazelEdgeBuilder bazel;
  // Loads are matched by file name, so ":defs.bzl" reaches tools/defs.bzl from app.
  // "//gen:missing.bzl" matches no file name but still names package gen, hence the edge to
  // gen/a.txt. The load of ":single.bzl" lists no symbol and gives no edge.
  const EdgeMap edges = bazel.build(
      fragments({
          {"app/BUILD", "load(\":defs.bzl\", \"my_rule\")\nload(\"//gen:missing.bzl\", \"x\")\n"
                        "load(\":single.bzl\")\n"
                        "cc_binary(\n  srcs = [\"main.cc\", \"util/io.cc\", \"/gen/x.cc\"],\n"
                        "  deps = [\"//lib/util:strings\", \"@maven//:guava\"],\n)"},
          {"app/main.cc", "int main() {}"},
          {"app/util/io.cc", "void io() {}"},
          {"other/io.cc", "void io() {}"},
          {"tools/defs.bzl", "def my_rule(): pass"},
          {"tools/single.bzl", "x = 1"},
          {"gen/a.txt", "x"},
          {"lib/util/BUILD", "cc_library(name = \"strings\")"},
          {"lib/util/strings.cc", "x"},
      }),
      std::nullopt);
  // Each reverse weight is 0.4 of its forward one: 0.65 gives 0.26, 0.6 gives 0.24 and 0.55 gives
  // 0.22. The directory in "util/io.cc" counts, so other/io.cc, which shares just the last name,
  // stays unlinked.
  semantic_test::expect_weights(edges,
                                {
                                    {"app/BUILD", "lib/util/BUILD", 0.65},
                                    {"app/BUILD", "lib/util/strings.cc", 0.65},
                                    {"lib/util/BUILD", "app/BUILD", 0.26},
                                    {"app/BUILD", "tools/defs.bzl", 0.6},
                                    {"tools/defs.bzl", "app/BUILD", 0.24},
                                    {"app/BUILD", "gen/a.txt", 0.65},  // the label's package
                                    {"app/BUILD", "tools/single.bzl", std::nullopt},
                                    {"app/BUILD", "app/main.cc", 0.55},
                                    {"app/main.cc", "app/BUILD", 0.22},
                                    {"app/BUILD", "app/util/io.cc", 0.55},
                                    {"app/BUILD", "other/io.cc", std::nullopt},
                                },
                                "bazel");
  // The same kind of load line in a file that is not a Bazel file produces nothing.
  EXPECT_TRUE(bazel.build(fragments({{"a.py", "load(\"//x:y.bzl\", \"z\")"}}), std::nullopt).empty());
}

TEST(EdgesBazelRelated, ForwardAndReverseReferences) {
  // The loads here are chosen for the reverse search further down: svc/BUILD.bazel loads
  // "defs_extra.bzl", whose label merely contains the stem "defs", and plain/BUILD loads nothing
  // but shares its file name with app/BUILD.
  semantic_test::Repo repo({
      {"app/BUILD", "load(\"//tools:defs.bzl\", \"x\")\ncc_binary(srcs = [\"main.cc\"], deps = [\"//lib/core:util\"])\n"},
      {"tools/defs.bzl", "def x(): pass\n"},
      {"svc/BUILD.bazel", "load(\"//tools:defs_extra.bzl\", \"y\")\n"},
      {"plain/BUILD", "cc_library(name = \"p\")\n"},
  });
  const BazelEdgeBuilder bazel;
  // Several candidates, such as lib/core/x.cc, do not exist in the repository, so they can be
  // matched by path alone. The changed app/BUILD is listed as well and must not be returned.
  const Paths candidates = {"lib/core/x.cc", "other/main.cc", "tools/defs.bzl", "plain/BUILD", "app/BUILD",
                            "src/lib/core.py", "unrelated.txt"};
  // The package match is not tied to the root: "//lib/core:util" also brings in src/lib/core.py.
  // Results keep the order of the candidates.
  EXPECT_EQ(semantic_test::related(bazel, repo, {"app/BUILD"}, candidates),
            (Paths{"lib/core/x.cc", "other/main.cc", "tools/defs.bzl", "plain/BUILD", "src/lib/core.py"}));
  // A changed ".bzl" file: the build files that load it (by its name or a
  // label holding its stem) name every candidate called like them.
  EXPECT_EQ(semantic_test::related(bazel, repo, {"tools/defs.bzl"}, {"svc/BUILD.bazel", "plain/BUILD", "app/BUILD"}),
            (Paths{"svc/BUILD.bazel", "plain/BUILD", "app/BUILD"}));
  EXPECT_TRUE(semantic_test::related(bazel, repo, {"unrelated.txt"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
