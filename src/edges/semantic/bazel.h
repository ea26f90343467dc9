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
