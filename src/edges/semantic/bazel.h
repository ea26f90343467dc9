#pragma once
// Bazel edges: a build file's fragment is linked to the packages behind the
// labels it quotes (`bazel_deps`), to the ".bzl" files it loads
// (`bazel_load`) and to the source files of its `srcs` lists (`bazel_srcs`).
// Related files: what the changed build files name, and the build files that
// load a changed ".bzl" file.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"

namespace quorvel {

// "BUILD", "BUILD.bazel", "WORKSPACE", "WORKSPACE.bazel", or a ".bazel" or
// ".bzl" extension (any case).
bool is_bazel_file(std::string_view path);
// The package a label names: "//pkg/sub:target" and "@repo//pkg/sub:t" give
// "pkg/sub", "//pkg/sub" gives "pkg/sub"; "//:t", "@repo" and "/abs" none.
std::optional<std::string> bazel_label_package(std::string_view label);
// The lower-cased file name a load label names ("//tools:Defs.bzl" ->
// "defs.bzl").
std::string bazel_load_file_name(std::string_view label);
// The quoted file names of the `srcs` attributes (a `srcs =` line, and the
// lines of a list it opens up to the line that closes it).
std::unordered_set<std::string> bazel_srcs_strings(std::string_view text);

class BazelEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const override;
  std::vector<std::string> related_files(std::span<const std::string> changed,
                                         std::span<const std::string> candidates, RepoRoot root,
                                         const FileTextIndex* texts) const override;
  std::optional<std::string_view> category() const override { return "semantic"; }
  std::string name() const override { return builder_name_from_type("BazelEdgeBuilder"); }
  std::vector<std::string_view> emitted_kinds() const override { return {"bazel_deps", "bazel_load", "bazel_srcs"}; }
};

std::unique_ptr<EdgeBuilder> make_bazel_edge_builder();

}  // namespace quorvel
